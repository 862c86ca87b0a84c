/*
 * Turns a finished configuration check into strings, either lines for a person or one JSON object
 * for a program. Both functions walk the files and their problems in the order the check holds
 * them and print nothing, so the caller picks one form and writes it out. The text form passes
 * each problem's message through Printable, while the JSON form hands its strings to
 * JsonUtf8String.
 */
#include "host/check_output.h"

#include <cstdio>
#include <filesystem>

#include "host/service_log.h"

namespace sormel::host {

namespace {

// UTF-8 text with its control characters (C0, DEL and C1) as \xNN, so that
// nothing a file holds can steer the terminal.
std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // UTF-8 writes U+0080 to U+009F as C2 80 to C2 9F, so C2 counts only with the byte after it:
    // C2 A9 passes unchanged. The size test keeps a C2 at the end from reading past the text.
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (byte < 0x20 || byte == 0x7F || c1) {
      // ++i takes the pair's second byte too, so C2 9B becomes the single escape \x9B.
      const unsigned value = c1 ? static_cast<unsigned char>(text[++i]) : byte;
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", value);
      out += escaped;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> CheckTextLines(const office::ConfigCheck& check, const std::string& lead) {
  std::vector<std::string> lines;
  for (const office::ConfigFileCheck& file : check.files) {
    lines.push_back(lead + file.name + ": " + office::SummaryText(file));
    for (const office::ConfigProblem& problem : file.problems) {
      const std::string where =
          problem.line > 0 ? file.name + ":" + std::to_string(problem.line) : file.name;
      lines.push_back(lead + where + ": " + Printable(problem.message));
    }
  }
  return lines;
}

std::string CheckJson(const std::string& folder, const office::ConfigCheck& check) {
  std::string json = "{\"folder\":" + JsonUtf8String(folder) +
                     ",\"problems\":" + std::to_string(check.ProblemCount()) + ",\"files\":[";
  for (size_t f = 0; f < check.files.size(); ++f) {
    const office::ConfigFileCheck& file = check.files[f];
    // The comma goes before every file but the first, so no files give [].
    json += std::string(f ? "," : "") + "{\"name\":" + JsonUtf8String(file.name) +
            ",\"present\":" + (file.present ? "true" : "false") +
            ",\"lines\":" + std::to_string(file.lines) +
            ",\"records\":" + std::to_string(file.records) + ",\"problems\":[";
    for (size_t p = 0; p < file.problems.size(); ++p) {
      const office::ConfigProblem& problem = file.problems[p];
      json += std::string(p ? "," : "") + "{\"line\":" + std::to_string(problem.line) +
              ",\"kind\":" + JsonUtf8String(office::ProblemKindName(problem.kind)) +
              ",\"message\":" + JsonUtf8String(problem.message) + "}";
    }
    json += "]}";
  }
  return json + "]}";
}

}  // namespace sormel::host
