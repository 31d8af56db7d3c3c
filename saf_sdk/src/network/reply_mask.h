/*
 * Reply texts as they may be logged: the value of every "accessToken"
 * member replaced by "***". A member counts under any spelling the parser
 * reads as that name: any letter case, any escapes ("access\u0054oken").
 * Two scans mark values, and every value either marks goes: one reads the
 * text's strings as JSON delimits them and decodes each, the other looks
 * for the plain name wherever it stands, so that a reply that is cut or is
 * no JSON at all is masked too.
 */
#ifndef KELVO_SAF_NETWORK_REPLY_MASK_H
#define KELVO_SAF_NETWORK_REPLY_MASK_H

#include <string>
#include <string_view>

std::string Net_maskReply(std::string_view text);

#endif
