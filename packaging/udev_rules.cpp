// Writes the udev rules that let the plugdev group open every USB handheld
// hotsync knows, straight from the table hotsync itself looks handhelds up
// in (palm/link/usb_handheld.cpp), so that the two cannot disagree. The
// build runs it; the package installs what it writes.
//
//   sormel_udev_rules FILE
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "palm/link/usb_handheld.h"

namespace {

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", unsigned(value));
  return text;
}

// A handheld's name as a comment line: no control character may end the
// comment early.
std::string CommentText(const char* name) {
  std::string text;
  for (const char* c = name; *c != '\0'; ++c) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    text += ch < 0x20 || ch == 0x7F ? ' ' : char(ch);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sormel_udev_rules FILE\n");
    return 2;
  }
  std::string text =
      "# USB handhelds that hotsync (package sormel-hotsync) syncs through libusb\n"
      "# (hotsync sync --port usb:, and ports = usb: in /etc/sormel/serve.ini): the\n"
      "# plugdev group, which the service's user sormel is in, may open them.\n"
      "# Written by the build from hotsync's own table of handhelds; do not edit,\n"
      "# copy it to /etc/udev/rules.d/ under the same name to change it.\n"
      "\n"
      "ACTION==\"remove\", GOTO=\"sormel_hotsync_end\"\n"
      "SUBSYSTEM!=\"usb\", GOTO=\"sormel_hotsync_end\"\n"
      "ENV{DEVTYPE}!=\"usb_device\", GOTO=\"sormel_hotsync_end\"\n"
      "\n";
  std::set<std::pair<uint16_t, uint16_t>> written;
  for (const sormel::palm::KnownHandheld& handheld : sormel::palm::KnownHandhelds()) {
    if (!written.insert({handheld.vendorId, handheld.productId}).second) continue;
    text += "# " + CommentText(handheld.name) + "\n";
    text += "ATTR{idVendor}==\"" + Hex4(handheld.vendorId) + "\", ATTR{idProduct}==\"" +
            Hex4(handheld.productId) + "\", GROUP=\"plugdev\", MODE=\"0660\"\n";
  }
  text += "\nLABEL=\"sormel_hotsync_end\"\n";

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "sormel_udev_rules: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
