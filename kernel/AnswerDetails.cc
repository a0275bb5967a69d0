/*
 * Builds and splits the text that follows the date in the last-modified field: Encode returns a
 * line feed and one JSON object, and Split cuts the field at its first line feed.
 */
#include "AnswerDetails.h"

namespace Kuvo {
namespace Browser {

std::string AnswerDetails::Encode(bool withStatus, int status, bool withScript, const std::optional<std::string>& json) {
  if (!withStatus && !withScript) return std::string();
  std::string text = "\n{";
  // A status of 0 or below is written as null.
  if (withStatus) text += "\"status\":" + (status > 0 ? std::to_string(status) : std::string("null"));
  if (withScript) text += std::string(withStatus ? "," : "") + "\"scriptResult\":" + json.value_or("null");
  return text + "}";
}

void AnswerDetails::Split(const std::string& field, std::string* date, std::string* details) {
  const std::string::size_type feed = field.find('\n');
  *date = field.substr(0, feed);
  *details = feed == std::string::npos ? std::string() : field.substr(feed + 1);
}

}  // namespace Browser
}  // namespace Kuvo
