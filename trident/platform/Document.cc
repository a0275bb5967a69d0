#include "Document.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "Base64.h"
#include "Bitmap.h"
#include "DevToolsPipe.h"
#include "PageScripts.h"
#include "PdfPrint.h"

namespace Kuvo {
namespace Platform {

namespace {

using nlohmann::json;

// The page keeps the objects an evaluation hands back (results, thrown
// errors) in this group until it is released.
constexpr const char* kObjectGroup = "kuvo-document";
// How long a call waits beyond the time-out after which the page
// terminates a script, so that the termination's reply still arrives.
constexpr int kTerminationGraceMs = 1000;
// The isolated world the platform's scripts run in.
constexpr const char* kWorldName = "kuvo-platform";
// What the browser answers for an execution context that is gone.
constexpr const char* kNoSuchContext = "Cannot find context with specified id";
// Deeper bodies are refused rather than risking the stack; the page's own
// walk gives up far earlier.
constexpr int kMaxWalkDepth = 10000;

// An expression whose value describes the XML document behind the page:
//   html:   the document is an HTML document (see Document::MimeType);
//   top:    the node whose children are the XML document's top-level
//           nodes: the document, or the copy inside the XML viewer;
//   viewer: that copy, or null when the document is shown as it is.
// The viewer's page is an XHTML page made from the XML document, so the
// root element is judged on the copy.
constexpr const char* kXmlSource = R"JS((function () {
  var XHTML = 'http://www.w3.org/1999/xhtml';
  var xml = typeof XMLDocument === 'function' && document instanceof XMLDocument;
  var viewer = null;
  if (xml) {
    var copy = document.getElementById('webkit-xml-viewer-source-xml');
    if (copy && document.body && copy.parentNode === document.body && document.getElementById('xml-viewer-style')) {
      viewer = copy;
    }
  }
  var top = viewer || document;
  var root = null;
  for (var node = top.firstChild; node && !root; node = node.nextSibling) {
    if (node.nodeType === 1) root = node;
  }
  var html = !xml || (root !== null && root.namespaceURI === XHTML && root.localName === 'html');
  return {html: html, top: top, viewer: viewer};
})())JS";

// Applies `body` (a function body using `source`) to the XML source.
std::string WithXmlSource(const std::string& body) {
  return std::string("(function (source) {\n") + body + "\n})(" + kXmlSource + ")";
}

// The viewer's copy is serialised as a document of its own, with the XML
// declaration that the real document would be written with.
constexpr const char* kXmlTextBody = R"JS(
  if (source.html) return null;
  var serializer = new XMLSerializer();
  if (!source.viewer) return serializer.serializeToString(document);
  var whole = serializer.serializeToString(document);
  var declaration = whole.lastIndexOf('<?xml ', 0) === 0 ? whole.slice(0, whole.indexOf('?>') + 2) : '';
  var copy = document.implementation.createDocument(null, null, null);
  for (var node = source.viewer.firstChild; node; node = node.nextSibling) {
    if (node.nodeType === 1 || node.nodeType === 7 || node.nodeType === 8) copy.appendChild(copy.importNode(node, true));
  }
  return declaration + serializer.serializeToString(copy);)JS";

constexpr const char* kStyleSheetsBody = R"JS(
  var list = [];
  if (source.html) return list;
  for (var node = source.top.firstChild; node; node = node.nextSibling) {
    if (node.nodeType === 7 && node.target === 'xml-stylesheet') list.push(node.data);
  }
  return list;)JS";

// `text` as a JavaScript string literal; nullopt when it is not UTF-8.
std::optional<std::string> JsonString(const std::string& text) {
  try {
    return json(text).dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

const char* NameOfType(int nodeType) {
  switch (nodeType) {
    case DomNode::kText: return "#text";
    case DomNode::kCdataSection: return "#cdata-section";
    case DomNode::kComment: return "#comment";
    default: return "";
  }
}

AttributeValue ToAttributeValue(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<long long>();
    case json::value_t::number_unsigned: {
      const auto number = value.get<unsigned long long>();
      if (number <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return static_cast<long long>(number);
      }
      return static_cast<double>(number);
    }
    case json::value_t::number_float: return value.get<double>();
    default: return std::monostate();
  }
}

bool ToAttributes(const json& list, std::vector<DomAttribute>* out) {
  if (!list.is_array()) return false;
  for (const json& item : list) {
    if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[2].is_boolean()) return false;
    out->push_back(DomAttribute{item[0].get<std::string>(), ToAttributeValue(item[1]), item[2].get<bool>()});
  }
  return true;
}

// A member of a walk node, or null when it is missing. A reference, never
// a copy: copying a child list at every level would cost the square of the
// page's depth.
const json& Member(const json& in, const char* key) {
  static const json kNull;
  const auto found = in.find(key);
  return found == in.end() ? kNull : *found;
}

// One node of the walk's JSON (see the walk script) and its subtree.
bool ToDomNode(const json& in, int depth, DomNode* out) {
  if (depth > kMaxWalkDepth || !in.is_object()) return false;
  const json& type = Member(in, "t");
  const json& value = Member(in, "v");
  if (!type.is_number_integer()) return false;
  out->nodeType = type.get<int>();
  if (value.is_string()) out->nodeValue = value.get<std::string>();
  if (out->nodeType != DomNode::kElement) {
    out->nodeName = NameOfType(out->nodeType);
    return true;
  }
  const json& name = Member(in, "n");
  const json& scope = Member(in, "s");
  const json& children = Member(in, "c");
  if (!name.is_string() || !scope.is_string() || !children.is_array()) return false;
  out->nodeName = name.get<std::string>();
  out->scopeName = scope.get<std::string>();
  if (!ToAttributes(Member(in, "a"), &out->attributes)) return false;
  const json& css = Member(in, "css");
  if (css.is_string()) out->style = css.get<std::string>();
  const json& inner = Member(in, "h");
  if (inner.is_string()) out->innerHtml = inner.get<std::string>();
  out->children.resize(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!ToDomNode(children[i], depth + 1, &out->children[i])) return false;
  }
  // Script and noscript list no children; the walk tells whether they have any.
  const json& has = Member(in, "k");
  out->hasChildNodes = has.is_boolean() ? has.get<bool>() : !out->children.empty();
  return true;
}

bool ToNumber(const json& value, double* out) {
  if (!value.is_number()) return false;
  *out = value.get<double>();
  return true;
}

bool ToLong(const json& value, long* out) {
  double number = 0;
  if (!ToNumber(value, &number) || !(number >= static_cast<double>(std::numeric_limits<long>::min())) ||
      !(number <= static_cast<double>(std::numeric_limits<long>::max()))) {
    return false;
  }
  *out = static_cast<long>(number);
  return true;
}

bool ReadNumber(const json& in, const char* key, double* out) {
  const auto found = in.find(key);
  return found != in.end() && ToNumber(*found, out);
}

bool ReadLong(const json& in, const char* key, long* out) {
  const auto found = in.find(key);
  return found != in.end() && ToLong(*found, out);
}

// One row of the element boxes script.
bool ToElementBox(const json& row, ElementBox* out) {
  if (!row.is_array() || row.size() != 9 || !row[0].is_string() || !row[3].is_string() || !row[4].is_string() ||
      !row[5].is_boolean() || !row[6].is_boolean()) {
    return false;
  }
  out->tagName = row[0].get<std::string>();
  out->inlineDisplay = row[3].get<std::string>();
  out->computedDisplay = row[4].get<std::string>();
  out->hasParentElement = row[5].get<bool>();
  out->hasOffsetParent = row[6].get<bool>();
  return ToLong(row[1], &out->offsetWidth) && ToLong(row[2], &out->offsetHeight) && ToNumber(row[7], &out->boxLeft) &&
         ToNumber(row[8], &out->boxTop);
}

}  // namespace

Document::Document(DevToolsPipe& pipe, std::string sessionId, int timeoutMs, std::shared_ptr<World> world)
    : pipe_(pipe),
      sessionId_(std::move(sessionId)),
      timeoutMs_(timeoutMs),
      world_(world ? std::move(world) : std::make_shared<World>()) {}

namespace {

// The main frame's id in a Page.getFrameTree reply; empty when it has none.
std::string MainFrameId(const json& tree) {
  const json::json_pointer path("/frameTree/frame/id");
  if (!tree.contains(path) || !tree.at(path).is_string()) return std::string();
  return tree.at(path).get<std::string>();
}

json WorldParams(const std::string& frameId) { return {{"frameId", frameId}, {"worldName", kWorldName}}; }

// The execution context of a Page.createIsolatedWorld reply; 0 for none.
int MadeContext(const json& made) {
  if (!made.is_object()) return 0;
  const json& context = Member(made, "executionContextId");
  return context.is_number_integer() ? context.get<int>() : 0;
}

}  // namespace

int Document::WorldContext() {
  if (world_->contextId != 0) return world_->contextId;
  if (world_->frameId.empty()) {
    const std::optional<json> tree = pipe_.Call("Page.getFrameTree", json::object(), sessionId_, timeoutMs_);
    if (!tree) return 0;
    world_->frameId = MainFrameId(*tree);
    if (world_->frameId.empty()) return 0;
  }
  const std::optional<json> made =
      pipe_.Call("Page.createIsolatedWorld", WorldParams(world_->frameId), sessionId_, timeoutMs_);
  if (made) world_->contextId = MadeContext(*made);
  return world_->contextId;
}

void Document::PrepareWorld(const std::shared_ptr<bool>& answered) {
  if (world_->contextId != 0) {
    *answered = true;
    return;
  }
  DevToolsPipe* pipe = &pipe_;  // the pipe drops its handlers when it goes
  const std::string session = sessionId_;
  const std::shared_ptr<World> world = world_;
  auto make = [pipe, session, world, answered] {
    pipe->Send("Page.createIsolatedWorld", WorldParams(world->frameId), session,
               [world, answered](DevToolsPipe::Reply reply) {
                 if (reply.Ok() && world->contextId == 0) world->contextId = MadeContext(reply.result);
                 *answered = true;
               });
  };
  if (!world_->frameId.empty()) return make();
  pipe_.Send("Page.getFrameTree", json::object(), sessionId_, [world, answered, make](DevToolsPipe::Reply reply) {
    if (reply.Ok()) world->frameId = MainFrameId(reply.result);
    if (world->frameId.empty()) {
      *answered = true;
      return;
    }
    make();
  });
}

std::optional<json> Document::Evaluate(const std::string& expression, bool byValue, bool thrownIsRun, Where where) {
  json params = {{"expression", expression}, {"returnByValue", byValue}, {"silent", true},
                 {"objectGroup", kObjectGroup}, {"timeout", timeoutMs_}};
  std::optional<json> reply;
  // A context the browser dropped (its document went) is made anew once.
  for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
    if (where == Where::kIsolatedWorld) {
      const int context = WorldContext();
      if (context == 0) return std::nullopt;
      params["contextId"] = context;
    }
    std::string error;
    reply = pipe_.Call("Runtime.evaluate", params, sessionId_, timeoutMs_ + kTerminationGraceMs, &error);
    if (reply || where != Where::kIsolatedWorld || error.find(kNoSuchContext) == std::string::npos) break;
    world_->contextId = 0;
  }
  if (!reply || !reply->is_object()) return std::nullopt;
  ReleaseObjects(*reply);
  if (reply->contains("exceptionDetails") && !thrownIsRun) return std::nullopt;
  const auto result = reply->find("result");
  if (result == reply->end() || !result->is_object()) return std::nullopt;
  return *result;
}

void Document::ReleaseObjects(const json& reply) {
  const bool kept = reply.contains(json::json_pointer("/result/objectId")) ||
                    reply.contains(json::json_pointer("/exceptionDetails/exception/objectId"));
  if (kept) pipe_.Send("Runtime.releaseObjectGroup", {{"objectGroup", kObjectGroup}}, sessionId_, nullptr);
}

std::optional<json> Document::ValueOf(const std::string& expression) {
  const std::optional<json> result = Evaluate(expression, true);
  if (!result) return std::nullopt;
  const auto value = result->find("value");
  if (value == result->end()) return std::nullopt;
  return *value;
}

std::optional<std::string> Document::StringOf(const std::string& expression) {
  const std::optional<json> value = ValueOf(expression);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool Document::ExecScript(const std::string& javascript) {
  return Evaluate(javascript, false, true, Where::kPageWorld).has_value();
}

// JavaScript's truthiness of a result as the protocol describes it: numbers
// like NaN and -0 come as unserializable values, null as an object subtype.
std::optional<bool> Document::Truthy(const std::string& expression) {
  const std::optional<json> result = Evaluate(expression, false, false, Where::kPageWorld);
  if (!result) return std::nullopt;
  const std::string type = result->value("type", "");
  const json value = result->value("value", json());
  const std::string unserializable = result->value("unserializableValue", "");
  if (type == "undefined") return false;
  if (type == "boolean") return value.is_boolean() && value.get<bool>();
  if (type == "string") return value.is_string() && !value.get<std::string>().empty();
  if (type == "number" || type == "bigint") {
    if (!unserializable.empty()) return unserializable != "NaN" && unserializable != "-0" && unserializable != "0n";
    return value.is_number() && value.get<double>() != 0;
  }
  if (type == "object") return result->value("subtype", "") != "null";
  return true;  // functions and symbols
}

std::optional<Document::Match> Document::MatchSelector(const std::string& selector) {
  const std::optional<std::string> quoted = JsonString(selector);
  if (!quoted) return Match::kInvalid;
  const std::optional<std::string> found = StringOf(
      "(function (s) { var e; try { e = document.querySelector(s); } catch (x) { return 'invalid'; }"
      " if (!e) return 'none'; var r = e.getBoundingClientRect();"
      " return r.width > 0 || r.height > 0 ? 'box' : 'none'; })(" + *quoted + ")");
  if (!found) return std::nullopt;
  if (*found == "invalid") return Match::kInvalid;
  return *found == "box" ? Match::kBox : Match::kNoBox;
}

std::optional<std::string> Document::ExecScriptValue(const std::string& javascript) {
  const std::optional<json> result = Evaluate(javascript, true, false, Where::kPageWorld);
  if (!result) return std::nullopt;
  const auto value = result->find("value");
  if (value == result->end()) return std::nullopt;
  return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> Document::ReadyState() { return StringOf("document.readyState"); }

std::optional<std::string> Document::LastModified() { return StringOf("document.lastModified"); }

std::optional<std::string> Document::OuterHtml() {
  return StringOf("document.documentElement ? document.documentElement.outerHTML : undefined");
}

std::optional<std::string> Document::MimeType() {
  const std::optional<json> html = ValueOf(WithXmlSource("return source.html;"));
  if (!html || !html->is_boolean()) return std::nullopt;
  return std::string(html->get<bool>() ? kHtmlDocument : kXmlDocument);
}

std::optional<bool> Document::ParsedAsXml() {
  const std::optional<json> xml = ValueOf("typeof XMLDocument === 'function' && document instanceof XMLDocument");
  if (!xml || !xml->is_boolean()) return std::nullopt;
  return xml->get<bool>();
}

bool Document::IsHtmlDocument() { return MimeType() == std::optional<std::string>(kHtmlDocument); }

std::optional<std::string> Document::XmlText() { return StringOf(WithXmlSource(kXmlTextBody)); }

std::vector<std::string> Document::XmlStyleSheetInstructions() {
  std::vector<std::string> list;
  const std::optional<json> value = ValueOf(WithXmlSource(kStyleSheetsBody));
  if (!value || !value->is_array()) return list;
  for (const json& data : *value) {
    if (data.is_string()) list.push_back(data.get<std::string>());
  }
  return list;
}

std::optional<DomNode> Document::WalkBody() {
  // As one JSON text: the protocol's by-value results are limited in depth.
  const std::optional<std::string> text = StringOf(std::string("JSON.stringify(") + kDomWalkScript + "\n)");
  if (!text) return std::nullopt;
  const json tree = json::parse(*text, nullptr, false);
  DomNode body;
  if (tree.is_discarded() || !ToDomNode(tree, 0, &body)) return std::nullopt;
  return body;
}

std::optional<ElementBoxes> Document::MeasureElements() { return Measure(true); }

std::optional<ElementBoxes> Document::MeasureDocument() { return Measure(false); }

std::optional<ElementBoxes> Document::Measure(bool withElements) {
  const std::optional<json> value =
      ValueOf(std::string(kElementBoxesScript) + (withElements ? "(true)" : "(false)"));
  if (!value || !value->is_object()) return std::nullopt;
  const json& in = *value;
  ElementBoxes boxes;
  const bool metrics =
      ReadNumber(in, "rootScrollLeft", &boxes.rootScrollLeft) && ReadNumber(in, "rootScrollTop", &boxes.rootScrollTop) &&
      ReadNumber(in, "bodyScrollLeft", &boxes.bodyScrollLeft) && ReadNumber(in, "bodyScrollTop", &boxes.bodyScrollTop) &&
      ReadLong(in, "rootClientLeft", &boxes.rootClientLeft) && ReadLong(in, "rootClientTop", &boxes.rootClientTop) &&
      ReadLong(in, "bodyScrollWidth", &boxes.bodyScrollWidth) &&
      ReadLong(in, "bodyScrollHeight", &boxes.bodyScrollHeight) &&
      ReadLong(in, "rootScrollWidth", &boxes.rootScrollWidth) &&
      ReadLong(in, "rootScrollHeight", &boxes.rootScrollHeight);
  const auto elements = in.find("elements");
  if (!metrics || elements == in.end() || !elements->is_array()) return std::nullopt;
  boxes.elements.resize(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (!ToElementBox((*elements)[i], &boxes.elements[i])) return std::nullopt;
  }
  return boxes;
}

bool Document::SetAttributes(const std::vector<AttributeChange>& changes) {
  if (changes.empty()) return true;
  json list = json::array();
  for (const AttributeChange& change : changes) list.push_back({change.element, change.name, change.value});
  std::string argument;
  try {
    argument = list.dump();
  } catch (const json::exception&) {
    return false;  // a name or value that is not UTF-8
  }
  const std::optional<json> applied =
      ValueOf(std::string("(") + kSetAttributesScript + "\n)(" + argument + ")");
  return applied && applied->is_number_integer() && applied->get<long long>() == static_cast<long long>(changes.size());
}

bool Document::Paint(int width, int height, Bitmap* out) { return PaintArea(width, height, 0, 0, width, height, 1, out); }

std::optional<std::array<double, 4>> Document::ElementBox(const std::string& selector) {
  const std::optional<std::string> quoted = JsonString(selector);
  if (!quoted) return std::nullopt;
  const std::optional<json> box = ValueOf(
      "(function (s) { var e; try { e = document.querySelector(s); } catch (x) { return null; }"
      " if (!e) return null; var r = e.getBoundingClientRect();"
      " return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height]; })(" + *quoted + ")");
  if (!box || !box->is_array() || box->size() != 4) return std::nullopt;
  std::array<double, 4> out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!(*box)[i].is_number()) return std::nullopt;
    out[i] = (*box)[i].get<double>();
  }
  return out;
}

bool Document::PaintArea(int width, int height, long x, long y, long areaWidth, long areaHeight, int scale,
                         Bitmap* out) {
  const std::size_t pictureWidth = static_cast<std::size_t>(std::max(0L, areaWidth)) * std::max(1, scale);
  const std::size_t pictureHeight = static_cast<std::size_t>(std::max(0L, areaHeight)) * std::max(1, scale);
  if (width < 1 || height < 1 || scale < 1 || pictureWidth < 1 || pictureHeight < 1 ||
      static_cast<std::size_t>(width) > Bitmap::kMaxSide || static_cast<std::size_t>(height) > Bitmap::kMaxSide ||
      pictureWidth > Bitmap::kMaxSide || pictureHeight > Bitmap::kMaxSide ||
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > Bitmap::kMaxPixels ||
      pictureWidth * pictureHeight > Bitmap::kMaxPixels) {
    return false;
  }
  // Headless Chromium does not always make a frame for a page that is not
  // the front one, and a capture of it then never answers: the page comes
  // to the front first (pages of one host paint one after another).
  if (!pipe_.Call("Page.bringToFront", json::object(), sessionId_, timeoutMs_)) return false;
  const json metrics = {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", false}};
  if (!pipe_.Call("Emulation.setDeviceMetricsOverride", metrics, sessionId_, timeoutMs_)) return false;
  const json clip = {{"x", x}, {"y", y}, {"width", areaWidth}, {"height", areaHeight}, {"scale", 1}};
  // PNG is lossless at any compression effort; the faster, larger encoding
  // gives the same pixels in less time to encode and to decode.
  const json capture = {{"format", "png"}, {"clip", clip}, {"captureBeyondViewport", true},
                        {"fromSurface", true}, {"optimizeForSpeed", true}};
  const std::optional<json> shot = pipe_.Call("Page.captureScreenshot", capture, sessionId_, timeoutMs_);
  if (!shot || !shot->is_object()) return false;
  const auto data = shot->find("data");
  std::string png;
  if (data == shot->end() || !data->is_string() || !Base64Decode(data->get_ref<const std::string&>(), &png)) {
    return false;
  }
  Bitmap picture;
  std::string error;
  if (!Bitmap::FromPng(png, &picture, &error) || static_cast<std::size_t>(picture.Width()) != pictureWidth ||
      static_cast<std::size_t>(picture.Height()) != pictureHeight) {
    return false;
  }
  *out = std::move(picture);
  return true;
}

bool Document::EmulateMedia(const std::string& media) {
  return pipe_.Call("Emulation.setEmulatedMedia", {{"media", media}}, sessionId_, timeoutMs_).has_value();
}

std::unique_ptr<PdfPrint> Document::StartPrint(json params, std::function<bool(const char*, std::size_t)> sink,
                                               std::function<void(const std::string& error)> done) {
  return std::make_unique<PdfPrint>(pipe_, sessionId_, std::move(params), std::move(sink), std::move(done));
}

}  // namespace Platform
}  // namespace Kuvo
