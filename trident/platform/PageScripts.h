// Scripts the platform runs in a page to read or change its DOM in one call
// each (sources in scripts/, embedded at build time). Each is an expression;
// the readers give JSON values.
//   kDomWalkScript:       the body's subtree with node types, names, scope
//                         names, values, typed attributes, inline style and
//                         script text;
//   kElementBoxesScript:  a function of one flag that answers the document's
//                         scroll and client metrics and, with the flag,
//                         every element's offset size, displays and box
//                         (call it: "(...)(true)");
//   kSetAttributesScript: a function of [[element index, name, value], ...]
//                         that sets those attributes and answers how many
//                         it set (call it with the list as its argument).
#ifndef KUVO_PLATFORM_PAGESCRIPTS_H
#define KUVO_PLATFORM_PAGESCRIPTS_H

namespace Kuvo {
namespace Platform {

extern const char* const kDomWalkScript;
extern const char* const kElementBoxesScript;
extern const char* const kSetAttributesScript;

}  // namespace Platform
}  // namespace Kuvo

#endif
