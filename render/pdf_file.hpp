// A small PDF file written from its objects: what the renderer's warm-up reads, and what tests
// hand to the PDF reader when they need a document a drawing library would not write.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhollow::render {

// A stream object: `dict`'s entries (may be empty) with the length of `body`, then `body`.
inline std::string pdf_stream(std::string_view dict, std::string_view body) {
  std::string out = "<< ";
  if (!dict.empty()) out.append(dict).append(" ");
  out += "/Length " + std::to_string(body.size()) + " >>\nstream\n";
  out.append(body).append("\nendstream");
  return out;
}

// The file of `objects`, numbered from 1 in order, object 1 the document catalog: the header,
// the objects, the cross-reference table with their offsets and the trailer.
inline std::string pdf_file(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace tarnhollow::render
