/*
 * Reply texts as they may be logged. A reply that parses as JSON is logged
 * as its tree printed again (compact), after the value of every member the
 * parser reads as "accessToken" (any letter case, any escapes, at any
 * depth) and every text whose decoded characters hold that name (any letter
 * case) or "\u" (a text that carries JSON spells the name's letters only
 * through it) were replaced by "***". A reply that is no JSON is logged as
 * it came, unless it holds the name in any letter case or any "\u" escape
 * (which may spell it): then only its length and the reason are told. Empty
 * when memory ran out.
 */
#ifndef KELVO_SAF_NETWORK_REPLY_MASK_H
#define KELVO_SAF_NETWORK_REPLY_MASK_H

#include <string>
#include <string_view>

std::string Net_maskReply(std::string_view text);

#endif
