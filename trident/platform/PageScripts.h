// Scripts the platform runs in a page to read its DOM in one call each
// (sources in scripts/, embedded at build time). Each is an expression whose
// value is JSON.
//   kDomWalkScript:       the body's subtree with node types, names, scope
//                         names, values, typed attributes, inline style and
//                         script text;
//   kElementBoxesScript:  the document's scroll and client metrics and every
//                         element's offset size, displays and box.
#ifndef KUVO_PLATFORM_PAGESCRIPTS_H
#define KUVO_PLATFORM_PAGESCRIPTS_H

namespace Kuvo {
namespace Platform {

extern const char* const kDomWalkScript;
extern const char* const kElementBoxesScript;

}  // namespace Platform
}  // namespace Kuvo

#endif
