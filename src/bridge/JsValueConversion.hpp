#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <string>

#include "bridge/ScriptMessage.hpp"

namespace lumvex {

// How much of a string that a page sends is read: its first this many UTF-16 code units (one
// fewer where the last would be the first half of a surrogate pair). The shell keeps at most
// scriptmessage::kTextLimit characters of any string, and this holds that many characters
// averaging kPageStringUnits / scriptmessage::kTextLimit code units each: far more than the longest cluster of any text a person
// writes (an emoji sequence takes a dozen or two; the stream-safe form of Unicode text allows
// 31 code points to a combining sequence; even stacked "zalgo" decoration seldom passes a
// hundred). Only text built to be longer has its characters cut short, and then within this
// bound; the page cannot make the main thread copy more.
inline constexpr std::size_t kPageStringUnits = 65536;

// A page's string as UTF-8, read no further than its first kPageStringUnits code units; empty
// for anything that is not a string.
std::string pageStringFromJSC(JSCValue* value);

// Reads a message posted by the page for decideMessage: an object yields an Object with only
// the members the decision looks at (type, title, text, mode, on) that it has. Strings (their
// first kPageStringUnits code units), booleans, numbers and null keep their kind; an array or
// object member keeps its kind but not its contents; anything else is Null. Anything that is not
// an object (arrays included) is Null. Nothing else of the message is read. WebKit itself
// reads a posted value whole into the shell's context before this runs, so the page never posts
// to the shell's handler directly: its forwarder (pagecallbacks::kPageWorldScript) hands on only
// these members, already within these bounds, whatever the page posted.
JsValue messageFromJSC(JSCValue* value);

}  // namespace lumvex
