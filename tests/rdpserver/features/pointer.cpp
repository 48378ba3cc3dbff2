// Pointer shapes on demand.
//   command "pointer N"   a new pointer of N x N pixels at one bit per pixel (the form whose
//                         masks stay small enough for the plain pointer update at any size)
#include <cstdio>
#include <string>
#include <vector>

#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {
namespace {

class Pointer : public Feature {
 public:
  std::string_view name() const override { return "pointer"; }

  bool on_command(Peer& p, std::string_view line) override {
    const std::string text(line);
    unsigned side = 0;
    if (std::sscanf(text.c_str(), "pointer %u", &side) != 1 || side == 0 || side > 1024)
      return false;
    // Rows padded to two bytes; a white square, opaque (AND mask clear).
    const size_t stride = (side + 15) / 16 * 2;
    std::vector<uint8_t> xor_mask(stride * side, 0xFF), and_mask(stride * side, 0);
    POINTER_NEW_UPDATE u{};
    u.xorBpp = 1;
    u.colorPtrAttr.cacheIndex = 0;
    u.colorPtrAttr.width = side;
    u.colorPtrAttr.height = side;
    u.colorPtrAttr.lengthXorMask = uint32_t(xor_mask.size());
    u.colorPtrAttr.lengthAndMask = uint32_t(and_mask.size());
    u.colorPtrAttr.xorMaskData = xor_mask.data();
    u.colorPtrAttr.andMaskData = and_mask.data();
    const bool sent = p.context->update->pointer->PointerNew(p.context, &u);
    p.record->linef("pointer %ux%u %s", side, side, sent ? "sent" : "not sent");
    return true;
  }
};

}  // namespace

std::unique_ptr<Feature> make_pointer_feature() {
  return std::make_unique<Pointer>();
}

}  // namespace tarnhollow::test_rdp_server
