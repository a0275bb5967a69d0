// Kuvo::Platform::Document: the document side of one browser control, on a
// page that is already attached as a flattened DevTools session. It offers
// what the engine logic reads and writes through the platform's document
// interfaces: execScript in the page's window, readyState, lastModified,
// mimeType, the XML document of an XML page, the DOM of the body in one
// walk, element measures and setAttribute in one call each, painting of
// the whole document into a bitmap, and printing it as PDF.
//
// Isolation: every read and write of the platform's own (readyState, the
// DOM walk, measures, attributes, the XML reads) runs in an isolated world
// of the page's main frame: it sees the same DOM, but none of the page's
// scripts' globals, so a page that redefines document.readyState, JSON,
// Array.prototype.push or Element.prototype.getBoundingClientRect changes
// nothing read here. Only ExecScript runs in the page's own world, as the
// page's own scripts do. The world's context is made at the first call on a
// document and kept in a World shared with the control, which forgets it
// when the main frame commits a new document; a call that meets a context
// the browser has dropped makes a new one and is sent once more.
//
// Every call but StartPrint is synchronous: it sends one command (Paint:
// three) through the DevToolsPipe and pumps the main thread's loop until
// the answer arrives or the time-out given to the constructor passes (for
// scripts one second more, so that the page's report of a terminated
// script still arrives).
// Every call answers a failure (false, nullopt, empty) when the page is
// gone, the session unknown, the call timed out or the page's answer is not
// what was asked for; none throws for anything the page does. A script that
// runs longer than the time-out is terminated in the page, so the page
// stays usable.
//
// XML documents: Chromium shows an XML document that has no style sheet
// through its XML viewer, which turns the document into an XHTML page and
// keeps a copy of the XML document's top-level nodes inside it. Document
// reads the XML document from that copy, so XmlText and
// XmlStyleSheetInstructions answer the XML as the page sent it, viewer or
// not. An XML document with an XSLT style sheet is replaced by the result
// of its transformation, which is what Document then sees.
//
// Not thread-safe: the thread that runs the pipe's io_context (the main
// thread) only. The pipe must outlive this object.
#ifndef KUVO_PLATFORM_DOCUMENT_H
#define KUVO_PLATFORM_DOCUMENT_H

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DomNode.h"
#include "ElementBoxes.h"

namespace Kuvo {
namespace Platform {

class Bitmap;
class DevToolsPipe;
class PdfPrint;

class Document {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;
  static constexpr const char* kHtmlDocument = "HTML Document";
  static constexpr const char* kXmlDocument = "XML Document";

  // The isolated world of one main-frame document: the frame's id (empty:
  // asked of the page when needed) and the world's execution context (0:
  // none made yet).
  struct World {
    std::string frameId;
    int contextId = 0;
  };

  // `world` may be shared by the Documents of one control (null: a world of
  // this object's own).
  Document(DevToolsPipe& pipe, std::string sessionId, int timeoutMs = kDefaultTimeoutMs,
           std::shared_ptr<World> world = nullptr);

  // Runs `javascript` in the page's window, in its global scope; the value
  // is dropped. True when the page ran it, also when it threw or did not
  // compile; false when it could not be handed to the page or did not end
  // within the time-out (it is then terminated).
  bool ExecScript(const std::string& javascript);
  // The same, answering the value of its last expression as JSON text;
  // nullopt when it threw, did not end or its value has no JSON form
  // (undefined, a function).
  std::optional<std::string> ExecScriptValue(const std::string& javascript);

  // Whether JavaScript `expression`, run in the page's window like
  // ExecScript, has a truthy value; nullopt when it threw, did not compile,
  // or could not be run.
  std::optional<bool> Truthy(const std::string& expression);

  // What the first element that matches CSS `selector` is: one with a box
  // (a width or a height), one without, or no element (kNoBox both); the
  // selector may also be one the browser cannot parse.
  enum class Match { kBox, kNoBox, kInvalid };
  std::optional<Match> MatchSelector(const std::string& selector);

  // document.readyState ("loading", "interactive", "complete").
  std::optional<std::string> ReadyState();
  // document.lastModified as the page gives it ("MM/DD/YYYY hh:mm:ss", the
  // time of the load when the server sent none).
  std::optional<std::string> LastModified();

  // document.documentElement.outerHTML; nullopt without root element.
  std::optional<std::string> OuterHtml();

  // kXmlDocument for an XML document, kHtmlDocument otherwise. A document
  // is an HTML document when the browser parsed it as HTML (text/html, and
  // also what it shows as text or image), or when it was parsed as XML and
  // its root element is "html" in the XHTML namespace (an XHTML page).
  // Every other XML-parsed document is an XML document, also one without a
  // root element.
  std::optional<std::string> MimeType();
  // Whether the browser parsed the document as XML (an XHTML page
  // included); false for what it shows as HTML, text or an image.
  std::optional<bool> ParsedAsXml();
  // MimeType() is kHtmlDocument; false also when the page cannot be read.
  bool IsHtmlDocument();

  // The XML document of an XML page (see MimeType) serialised as the
  // browser's XML serializer writes it, with the XML declaration when the
  // document has one. nullopt for HTML documents and on failure.
  std::optional<std::string> XmlText();
  // The data of every top-level <?xml-stylesheet ...?> instruction of the
  // XML document, in document order (e.g. `type="text/css" href="a.css"`).
  // Empty for HTML documents, documents without one and on failure.
  std::vector<std::string> XmlStyleSheetInstructions();

  // The body and its subtree in one call; nullopt when the document has no
  // body or the walk failed.
  std::optional<DomNode> WalkBody();

  // The document's scroll and client metrics and every element below the
  // body, in document order; nullopt without body or root element.
  std::optional<ElementBoxes> MeasureElements();
  // The same without the elements (their list is empty): the scroll and
  // client metrics only.
  std::optional<ElementBoxes> MeasureDocument();
  // Sets every change's attribute on its element, in one call, in order:
  // the element the last MeasureElements of this document (in this
  // Document's world) listed at that index, even when the page has moved,
  // removed or added elements since. True when all were applied; false
  // when nothing of this document was measured, an index is out of range or
  // a name is not a valid attribute name (the other changes are applied
  // all the same), or the call failed. No change: true at once.
  bool SetAttributes(const std::vector<AttributeChange>& changes);

  // Lays the document out at `width` CSS pixels (the page's viewport
  // becomes width x height at scale 1 and stays so) and paints its area
  // from (0, 0) of that size, beyond the viewport, into `out`. False (and
  // `out` left as it was) for sides below 1 or above the bitmap's limits,
  // on failure, or when the picture is not exactly width x height.
  bool Paint(int width, int height, Bitmap* out);
  // The same for the area (x, y, areaWidth, areaHeight) of the document laid
  // out at `width` x `height`, at device scale factor `scale`: the picture
  // is areaWidth * scale x areaHeight * scale.
  bool PaintArea(int width, int height, long x, long y, long areaWidth, long areaHeight, int scale, Bitmap* out);

  // Makes the isolated world without waiting for it: `answered` becomes
  // true once the page has answered (at once when the world is made),
  // with a context or not (a read then asks again). A renderer answers
  // once its main thread is free, so a caller about to read the page can
  // wait for that without holding the loop and the other pages with it.
  void PrepareWorld(const std::shared_ptr<bool>& answered);

  // Starts printing the document as PDF with Page.printToPDF's `params`
  // (sizes in inches): the file goes to `sink` as the browser streams it,
  // so that a long document is never held whole, and `done` follows (see
  // PdfPrint). The loop goes on meanwhile; destroying the answer stops it.
  std::unique_ptr<PdfPrint> StartPrint(nlohmann::json params, std::function<bool(const char*, std::size_t)> sink,
                                       std::function<void(const std::string& error)> done);
  // Lays the document out for CSS media `media` ("screen", "print"; "" for
  // the medium in use: print while printing).
  bool EmulateMedia(const std::string& media);

  // The border box of the first element that matches CSS `selector`, in
  // page coordinates: x, y, width, height; nullopt when none matches, the
  // selector does not parse or the call failed.
  std::optional<std::array<double, 4>> ElementBox(const std::string& selector);

 private:
  enum class Where { kIsolatedWorld, kPageWorld };

  // Evaluates `expression` in the page; answers the reply's result object
  // (with "value" when `byValue`), or nullopt when the call failed, the
  // script threw (unless `thrownIsRun`) or was terminated.
  std::optional<nlohmann::json> Evaluate(const std::string& expression, bool byValue, bool thrownIsRun = false,
                                         Where where = Where::kIsolatedWorld);
  // The isolated world's execution context, made when there is none; 0
  // when the page did not give one.
  int WorldContext();
  // The JSON value of `expression`, or nullopt (also for undefined).
  std::optional<nlohmann::json> ValueOf(const std::string& expression);
  std::optional<std::string> StringOf(const std::string& expression);
  std::optional<ElementBoxes> Measure(bool withElements);
  // Drops the objects a reply kept alive in the page for us.
  void ReleaseObjects(const nlohmann::json& reply);

  DevToolsPipe& pipe_;
  std::string sessionId_;
  int timeoutMs_;
  std::shared_ptr<World> world_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
