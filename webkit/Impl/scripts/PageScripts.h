// Kuvo::Browser page scripts: the programs that render_host_webkit runs
// inside a loaded page, as the UTF-8 text to evaluate in its main frame.
//
// SCRIPT_GET_HTML (BodySerializer.js): removes every script element and
// comment from the live document, then yields the cleaned serialization of
// the document's body as text. Globals left in the page: Tervallis,
// XMLWriterStrImpl, html. Yields no value when the document has no body.
//
// SCRIPT_PROCESS_COORDINATE (RegionScript.js): writes a "region" attribute
// "top,right,bottom,left" on every visible element below the body and
// "0,<width>,<height>,0" on the body. Globals left in the page: a to l.
//
// The texts are embedded at build time as Base64 (embed_scripts.py) and
// decoded once during static initialisation; they are constant afterwards
// and safe to read from any thread. Do not read them from another
// translation unit's static initialisers: their order is unspecified.
#ifndef KUVO_WEBKIT_PAGESCRIPTS_H
#define KUVO_WEBKIT_PAGESCRIPTS_H

#include <QByteArray>

namespace Kuvo {
namespace Browser {

extern const QByteArray SCRIPT_GET_HTML;
extern const QByteArray SCRIPT_PROCESS_COORDINATE;

}  // namespace Browser
}  // namespace Kuvo

#endif  // KUVO_WEBKIT_PAGESCRIPTS_H
