/*
 * Reply texts as they may be logged: the value of every "accessToken"
 * member (name in any case) replaced by "***". A text scan, so that a reply
 * that is cut or is no JSON at all is masked too.
 */
#ifndef KELVO_SAF_NETWORK_REPLY_MASK_H
#define KELVO_SAF_NETWORK_REPLY_MASK_H

#include <string>
#include <string_view>

std::string Net_maskReply(std::string_view text);

#endif
