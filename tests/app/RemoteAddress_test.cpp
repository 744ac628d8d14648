/*
 * Table-driven tests of ParseRemoteAddress, where each row gives a text, whether it must parse,
 * and the expected IP and port. The rows trim blanks around the text and accept only four decimal
 * parts of 0 to 255 without leading zeros, with a first part from 1 to 223. They also accept only
 * an unsigned decimal port of at most five digits, from 1 to 65532. On refusal the outputs must
 * keep their old values, and null outputs are allowed.
 */
#include "app/RemoteAddress.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct AddressRow {
  const char* name;
  std::string text;
  bool valid;
  // ip and port are read only for valid rows.
  const char* ip;  // when valid
  int port;        // when valid
};

// Makes gtest print the row's name instead of the struct's raw bytes when a row fails.
void PrintTo(const AddressRow& row, std::ostream* os) { *os << row.name; }

class RemoteAddressTable : public ::testing::TestWithParam<AddressRow> {};

TEST_P(RemoteAddressTable, AcceptsOnlyADottedQuadAndAUsablePort) {
  const AddressRow& row = GetParam();
  // Sentinels that reveal any write to the outputs during a refused parse.
  std::string ip = "untouched";
  int port = -7;
  EXPECT_EQ(ParseRemoteAddress(row.text, &ip, &port), row.valid);
  if (row.valid) {
    EXPECT_EQ(ip, row.ip);
    EXPECT_EQ(port, row.port);
  } else {
    EXPECT_EQ(ip, "untouched");
    EXPECT_EQ(port, -7);
  }
}

const AddressRow kRows[] = {
    {"Valid", "10.0.0.1:5000", true, "10.0.0.1", 5000},
    {"LowestPort", "192.168.1.20:1", true, "192.168.1.20", 1},
    {"HighestPortLeavesRoomForTheRequestChannel", "127.0.0.1:65532", true, "127.0.0.1", 65532},
    {"EveryPartAtItsLimits", "223.255.255.0:9000", true, "223.255.255.0", 9000},
    {"HighestUnicastBlock", "223.255.255.255:9000", true, "223.255.255.255", 9000},
    {"LowestUnicastBlock", "1.0.0.0:9000", true, "1.0.0.0", 9000},
    {"Loopback", "127.0.0.2:9000", true, "127.0.0.2", 9000},
    {"LeadingAndTrailingSpaces", "  10.0.0.1:5000 \t", true, "10.0.0.1", 5000},
    // The same blanks the connect action trims, so what connects is saved.
    {"EveryKindOfBlankAround", "\v\f\r\n 10.0.0.1:5000\f\v", true, "10.0.0.1", 5000},
    {"PortWithLeadingZero", "10.0.0.1:05000", true, "10.0.0.1", 5000},
    {"Empty", "", false, nullptr, 0},
    {"OnlyBlanks", "   ", false, nullptr, 0},
    {"NoPort", "10.0.0.1", false, nullptr, 0},
    {"ColonWithoutPort", "10.0.0.1:", false, nullptr, 0},
    {"PortZero", "10.0.0.1:0", false, nullptr, 0},
    {"Port65533", "10.0.0.1:65533", false, nullptr, 0},
    {"Port70000", "10.0.0.1:70000", false, nullptr, 0},
    {"PortOfSixDigits", "10.0.0.1:000001", false, nullptr, 0},
    {"NegativePort", "10.0.0.1:-5000", false, nullptr, 0},
    {"PortWithSign", "10.0.0.1:+5000", false, nullptr, 0},
    {"TrailingJunk", "10.0.0.1:5000abc", false, nullptr, 0},
    {"SecondColon", "10.0.0.1:5000:6000", false, nullptr, 0},
    {"SpaceInside", "10.0.0.1 :5000", false, nullptr, 0},
    {"HostName", "localhost:5000", false, nullptr, 0},
    {"ThreeParts", "10.0.1:5000", false, nullptr, 0},
    {"FiveParts", "10.0.0.1.2:5000", false, nullptr, 0},
    {"PartAbove255", "10.0.0.256:5000", false, nullptr, 0},
    {"PartOfFourDigits", "10.0.0.0001:5000", false, nullptr, 0},
    {"PartWithLeadingZero", "10.0.0.01:5000", false, nullptr, 0},
    {"EmptyPart", "10..0.1:5000", false, nullptr, 0},
    // Not one unicast peer: "this network", multicast, reserved, broadcast.
    {"Unspecified", "0.0.0.0:5000", false, nullptr, 0},
    {"ThisNetwork", "0.1.2.3:5000", false, nullptr, 0},
    {"LowestMulticast", "224.0.0.0:5000", false, nullptr, 0},
    {"AllHostsMulticast", "224.0.0.1:5000", false, nullptr, 0},
    {"HighestMulticast", "239.255.255.255:5000", false, nullptr, 0},
    {"LowestReserved", "240.0.0.1:5000", false, nullptr, 0},
    {"Netmask", "255.255.255.0:5000", false, nullptr, 0},
    {"LimitedBroadcast", "255.255.255.255:5000", false, nullptr, 0},
    {"HundredCharacters", std::string(88, '1') + "0.0.0.1:5000", false, nullptr, 0},
};

// Names each instance after row.name; gtest requires these to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, RemoteAddressTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<AddressRow>& info) {
                           return std::string(info.param.name);
                         });

// Null outputs are allowed, and the result alone tells whether the text is valid.
TEST(RemoteAddress, ChecksWithoutOutputs) {
  EXPECT_TRUE(ParseRemoteAddress("10.0.0.1:5000", nullptr, nullptr));
  EXPECT_FALSE(ParseRemoteAddress("10.0.0.1", nullptr, nullptr));
}

}  // namespace
