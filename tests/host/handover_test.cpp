// The texts a service hands a greeted handheld to its worker in: what went
// in comes out, whatever bytes the user's name holds and however many
// colons the peer has, and a text of any other shape is refused.
#include "host/handover.h"

#include <gtest/gtest.h>

#include <string>

namespace sormel::host {
namespace {

TEST(HandoverTest, ServedTextRoundTripsAndRefusesOtherTexts) {
  palm::desktop::Greeting greeting;
  greeting.dlpVersion = palm::kDlp13;
  greeting.user.userName = std::string("J\xE4ne: D\x00oe\n", 12);
  greeting.user.userId = 0xFFFFFFFF;
  const std::string peer = "usb 1-4 (0830:0001), Palm m500";
  const std::string text = ServedText("17", 0xFE, greeting, peer);
  std::string handle, peerBack;
  uint8_t lastId = 0;
  palm::desktop::Greeting back;
  std::string why;
  ASSERT_TRUE(ParseServedText(text, &handle, &lastId, &back, &peerBack, &why)) << why;
  EXPECT_EQ(handle, "17");
  EXPECT_EQ(lastId, 0xFE);
  EXPECT_EQ(back.user.userName, greeting.user.userName);
  EXPECT_EQ(back.user.userId, greeting.user.userId);
  EXPECT_EQ(back.dlpVersion, palm::kDlp13);
  EXPECT_EQ(peerBack, peer);

  for (const char* bad :
       {"", "17", "17:1:4A:5:1.2", ":1:4A:5:1.2:peer", "17:256:4A:5:1.2:peer", "17:1:4:5:1.2:peer",
        "17:1:4A:x:1.2:peer", "17:1:4A:5:12:peer", "17:1:4A:4294967296:1.2:peer"}) {
    EXPECT_FALSE(ParseServedText(bad, &handle, &lastId, &back, &peerBack, &why)) << bad;
    EXPECT_NE(why.find("not a connection a service handed over"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace sormel::host
