// Test support: reads a PDF file with readers made elsewhere (qpdf and
// poppler's pdfinfo, pdftotext and pdftoppm), so that a printed answer is
// checked by more than our own code.
#ifndef KUVO_TESTS_PDFREADERS_H
#define KUVO_TESTS_PDFREADERS_H

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QImage>
#include <QString>

#include "PrivateTemp.h"
#include "RunProgram.h"

namespace Kuvo {
namespace Testing {

// The first page's size in points and the page count, as pdfinfo reads them.
struct PdfFacts {
  int pages = 0;
  double width = 0;
  double height = 0;
};

// The top-left corner of a word, in points from the page's top-left.
struct WordBox {
  std::string word;
  double x = 0;
  double y = 0;
};

class PdfFile {
 public:
  explicit PdfFile(const std::string& bytes) : path_(folder_.Path() + "/answer.pdf") {
    std::ofstream(path_, std::ios::binary) << bytes;
  }

  const std::string& Path() const { return path_; }

  // qpdf's structural check: "" when it finds nothing wrong, else its words.
  std::string CheckProblems() const {
    const ProgramRun run = RunProgram({"/usr/bin/qpdf", "--check", path_});
    return run.exitCode == 0 ? std::string() : run.out + run.err;
  }

  std::optional<PdfFacts> Facts() const {
    const ProgramRun run = RunProgram({"/usr/bin/pdfinfo", path_});
    std::smatch pages, size;
    if (run.exitCode != 0 || !std::regex_search(run.out, pages, std::regex(R"(Pages:\s+(\d+))")) ||
        !std::regex_search(run.out, size, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) {
      return std::nullopt;
    }
    return PdfFacts{std::stoi(pages[1]), std::stod(size[1]), std::stod(size[2])};
  }

  // The text of each page, in reading order.
  std::vector<std::string> PageTexts() const {
    const ProgramRun run = RunProgram({"/usr/bin/pdftotext", "-enc", "UTF-8", path_, "-"});
    std::vector<std::string> pages;
    std::stringstream text(run.out);
    for (std::string page; std::getline(text, page, '\f');) pages.push_back(page);
    if (!pages.empty() && pages.back().find_first_not_of(" \n") == std::string::npos) pages.pop_back();
    return pages;
  }

  // The words of the first page with their boxes, in reading order.
  std::vector<WordBox> FirstPageWords() const {
    const ProgramRun run = RunProgram({"/usr/bin/pdftotext", "-bbox", "-f", "1", "-l", "1", path_, "-"});
    std::vector<WordBox> words;
    const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="[\d.]+">([^<]*)</word>)re");
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), word), end; it != end; ++it) {
      words.push_back(WordBox{(*it)[3], std::stod((*it)[1]), std::stod((*it)[2])});
    }
    return words;
  }

  // Page `page` drawn at 72 dots per inch (a pixel a point).
  QImage Page(int page) const {
    const std::string stem = folder_.Path() + "/page";
    const std::string number = std::to_string(page);
    RunProgram({"/usr/bin/pdftoppm", "-r", "72", "-f", number, "-l", number, "-singlefile", "-png", path_, stem});
    return QImage(QString::fromStdString(stem + ".png"));
  }

 private:
  PrivateTemp folder_{"pdf"};
  std::string path_;
};

}  // namespace Testing
}  // namespace Kuvo

#endif  // KUVO_TESTS_PDFREADERS_H
