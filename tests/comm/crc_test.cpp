// CRC-16 checked against published check values, Boost.CRC and libmodbus frames.
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <random>
#include <string>
#include <vector>

#include "qvl/qvlcomm.h"

namespace {

// Views a C string as bytes for GenerateCRC; the length is always passed separately, so the
// terminating zero is never part of the data.
const uint8_t *bytesOf(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST(Crc, PublishedCheckValues) {
  // Both lines use the same reflected 0x8005 polynomial (see the Boost types below); only the
  // start value differs, 0xFFFF here and 0 on the next line.
  EXPECT_EQ(GenerateCRC(0xFFFF, bytesOf("123456789"), 9), 0x4B37u); // CRC-16/MODBUS
  EXPECT_EQ(GenerateCRC(0x0000, bytesOf("123456789"), 9), 0xBB3Du); // CRC-16/ARC
  // Only the low 16 bits of the start value and of the count are used.
  EXPECT_EQ(GenerateCRC(0xABCDFFFF, bytesOf("123456789"), 9), 0x4B37u);
  // 0x10009 has low 16 bits 9, so exactly the nine digits are covered.
  EXPECT_EQ(GenerateCRC(0xFFFF, bytesOf("123456789"), 0x10009), 0x4B37u);
  // A zero count leaves the start value as the result.
  EXPECT_EQ(GenerateCRC(0x1234, bytesOf("x"), 0), 0x1234u);
  // A null pointer with a nonzero count is expected to return the start value's low 16 bits:
  // 0x51234 gives 0x1234.
  EXPECT_EQ(GenerateCRC(0x51234, nullptr, 5), 0x1234u);
}

TEST(Crc, MatchesBoostOnRandomData) {
  using Modbus = boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true>;
  using Arc = boost::crc_optimal<16, 0x8005, 0, 0, true, true>;
  // A fixed seed makes a failure repeat with the same bytes.
  std::mt19937 rng(4);
  std::vector<uint8_t> data(5000);
  for (auto &b : data) b = static_cast<uint8_t>(rng());
  // Every length up to a few slices, then long ones, at odd offsets too.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {63u, 64u, 65u, 255u, 1000u, 4096u, 4999u}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (size_t offset : {0u, 1u, 3u}) {
      // Skips pairs that would run past the 5000 bytes: 4999 at offset 3 ends at 5002, but 4999 at
      // offset 1 fits exactly.
      if (offset + n > data.size()) continue;
      SCOPED_TRACE(testing::Message() << "length " << n << " offset " << offset);
      Modbus modbus;
      modbus.process_bytes(data.data() + offset, n);
      Arc arc;
      arc.process_bytes(data.data() + offset, n);
      EXPECT_EQ(GenerateCRC(0xFFFF, data.data() + offset, static_cast<uint32_t>(n)), modbus.checksum());
      EXPECT_EQ(GenerateCRC(0, data.data() + offset, static_cast<uint32_t>(n)), arc.checksum());
      // A CRC continued over a split equals the CRC of the whole.
      const size_t cut = n / 3;
      const uint32_t first = GenerateCRC(0xFFFF, data.data() + offset, static_cast<uint32_t>(cut));
      // The first part's result is fed back as the start value, with no final inversion in
      // between.
      EXPECT_EQ(GenerateCRC(first, data.data() + offset + cut, static_cast<uint32_t>(n - cut)),
                modbus.checksum());
    }
  }
}

// libmodbus on one end of a pseudo-terminal, the test on the other.
class ModbusFrames : public ::testing::Test {
protected:
  void SetUp() override {
    // The test talks on the master side, and libmodbus opens the slave side by its device path.
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // 19200 baud, even parity, 8 data bits, 1 stop bit.
    ctx_ = modbus_new_rtu(ttyname(slave_), 19200, 'E', 8, 1);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(modbus_connect(ctx_), 0);
  }
  void TearDown() override {
    // ctx_ is null when SetUp failed before or at modbus_new_rtu.
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    close(master_);
    close(slave_);
  }
  // Collects exactly n bytes unless a 5 s poll times out or read fails, so callers must check the
  // returned size.
  std::vector<uint8_t> readFrame(size_t n) {
    std::vector<uint8_t> frame;
    while (frame.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      uint8_t buf[512];
      // Never asks for more than is still missing, so later bytes stay unread for the next call.
      const ssize_t r = read(master_, buf, std::min(sizeof buf, n - frame.size()));
      if (r <= 0) break;
      frame.insert(frame.end(), buf, buf + r);
    }
    return frame;
  }
  static uint16_t trailer(const std::vector<uint8_t> &f) {
    // Needs at least two bytes; callers check the size first.
    return static_cast<uint16_t>(f[f.size() - 2] | (f[f.size() - 1] << 8)); // low byte first
  }
  int master_ = -1, slave_ = -1;
  modbus_t *ctx_ = nullptr;
};

TEST_F(ModbusFrames, RequestsLibmodbusSendsCarryOurCrc) {
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // Gives 2 to 41 payload bytes.
    std::vector<uint8_t> raw(2 + rng() % 40);
    for (auto &b : raw) b = static_cast<uint8_t>(rng());
    raw[0] = static_cast<uint8_t>(1 + rng() % 247); // unit address
    raw[1] = static_cast<uint8_t>(1 + rng() % 0x7F); // function code
    // libmodbus appends the two CRC bytes, so it reports raw.size() + 2 sent.
    ASSERT_EQ(modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())),
              static_cast<int>(raw.size() + 2));
    const std::vector<uint8_t> frame = readFrame(raw.size() + 2);
    ASSERT_EQ(frame.size(), raw.size() + 2);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), frame.begin()));
    EXPECT_EQ(GenerateCRC(0xFFFF, frame.data(), static_cast<uint32_t>(raw.size())), trailer(frame));
    // Running the CRC over the data plus its low-first trailer leaves zero.
    EXPECT_EQ(GenerateCRC(0xFFFF, frame.data(), static_cast<uint32_t>(frame.size())), 0u); // residue
  }
}

TEST_F(ModbusFrames, LibmodbusAcceptsOurCrcAndAnswersWithItsOwn) {
  modbus_set_slave(ctx_, 17);
  // Only 16 holding registers; no coils, discrete inputs or input registers.
  modbus_mapping_t *map = modbus_mapping_new(0, 0, 16, 0);
  ASSERT_NE(map, nullptr);
  // Register 2, for example, holds 0x1111 * 2 + 7 = 0x2229.
  for (int i = 0; i < 16; ++i) map->tab_registers[i] = static_cast<uint16_t>(0x1111 * i + 7);

  // Read holding registers 2..6 of unit 17, signed with GenerateCRC.
  std::vector<uint8_t> request = {17, 0x03, 0x00, 0x02, 0x00, 0x05};
  const uint32_t crc = GenerateCRC(0xFFFF, request.data(), static_cast<uint32_t>(request.size()));
  // Low byte first, as trailer() reads it back.
  request.push_back(static_cast<uint8_t>(crc & 0xFF));
  request.push_back(static_cast<uint8_t>(crc >> 8));
  ASSERT_EQ(write(master_, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  // The returned length equals the 8 request bytes only if libmodbus accepted our CRC and the unit
  // address.
  const int len = modbus_receive(ctx_, query);
  ASSERT_EQ(len, static_cast<int>(request.size())) << modbus_strerror(errno);
  ASSERT_GT(modbus_reply(ctx_, query, len, map), 0);

  // Address, function and byte count, then 5 registers of 2 bytes each, then the 2-byte CRC: 15 in
  // all.
  const std::vector<uint8_t> reply = readFrame(3 + 10 + 2);
  ASSERT_EQ(reply.size(), 15u);
  EXPECT_EQ(reply[0], 17);
  EXPECT_EQ(reply[2], 10);
  // The first register returned is register 2, sent high byte first.
  EXPECT_EQ((reply[3] << 8) | reply[4], 0x1111 * 2 + 7);
  // The CRC covers the 13 bytes before the trailer.
  EXPECT_EQ(GenerateCRC(0xFFFF, reply.data(), 13), trailer(reply));
  modbus_mapping_free(map);
}

} // namespace
