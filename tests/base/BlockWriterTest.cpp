/*
 * Writes the same fields through BlockWriter at several block sizes and expects the target to end
 * up with the bytes a plain stream would have. A FullBuf under the target counts the writes that
 * arrive, or runs out of room to bring on a failure. Bytes may wait in the writer until finish(),
 * so the targets are compared only after that call.
 */
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/BlockWriter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

// Takes `room` bytes and refuses the rest; counts the writes that reach it.
class FullBuf : public std::streambuf
{
public:
  explicit FullBuf(size_t room) : room(room) {}
  std::string got;
  int writes = 0;

protected:
  // Returns fewer than `n` once the room is used up, which makes the std::ostream above set
  // badbit. With room for 10 and 8 bytes held, a write of 8 takes 2.
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    ++writes;
    const auto take = std::min<std::streamsize>(n, static_cast<std::streamsize>(room - got.size()));
    got.append(s, static_cast<size_t>(take));
    return take;
  }
  // No put area is ever set, so a single character put straight into this buffer comes here and
  // counts as a write too.
  int_type overflow(int_type c) override
  {
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

private:
  // The total capacity, not what is left of it; xsputn subtracts the bytes already held.
  size_t room;
};

} // namespace

TEST(BlockWriterTest, FieldsReachTheTargetInOrderInBlocksAndPositionsAreTold)
{
  // Fields smaller than, equal to and larger than a block, and single characters.
  for (size_t block : {size_t(1), size_t(7), size_t(64), size_t(1) << 20}) {
    SCOPED_TRACE(block);
    std::ostringstream expected, target;
    FullBuf counting(size_t(1) << 30);
    std::ostream countingTarget(&counting);
    std::vector<std::string> fields = {"ab", std::string(63, 'x'), "", std::string(64, 'y'),
                                       std::string(200, 'z'), "q"};
    {
      BlockWriter writer(target, block), counted(countingTarget, block);
      for (std::ostream* o : {&writer.stream(), &counted.stream()}) {
        // FullBuf has no seeking, so tellp() on its own stream would give -1. The writer has to
        // count positions itself, including bytes it still holds back.
        const std::streampos start = o->tellp();
        EXPECT_EQ(start, std::streampos(0));
        std::ostringstream plain;
        for (const std::string& f : fields) {
          BinIoUtils::writeString(*o, f);
          BinIoUtils::writeString(plain, f);
          EXPECT_EQ(o->tellp() - start, plain.tellp() - std::streampos(0));
        }
        o->put('!');
      }
      writer.finish();
      counted.finish();
    }
    for (const std::string& f : fields)
      BinIoUtils::writeString(expected, f);
    expected.put('!');
    EXPECT_EQ(target.str(), expected.str());
    EXPECT_EQ(counting.got, expected.str());
    // All the fields together are far smaller than this block, so nothing needs to go out before
    // finish(), which passes everything on at once.
    if (block == (size_t(1) << 20))
      EXPECT_EQ(counting.writes, 1);
  }
}

TEST(BlockWriterTest, ATargetThatFailsFailsTheGatheringStreamAndRaisesWhereTheTargetWould)
{
  for (bool raising : {false, true}) {
    SCOPED_TRACE(raising);
    FullBuf full(10);
    std::ostream target(&full);
    if (raising)
      target.exceptions(std::ios::badbit);
    BlockWriter writer(target, 8);
    const auto write = [&] {
      // Five values of 8 bytes make 40, four times what the target has room for.
      for (int i = 0; i < 5; ++i)
        BinIoUtils::writeUint64(writer.stream(), 0x0101010101010101ULL * i);
      writer.finish();
    };
    if (raising) {
      // With badbit in its exception mask the target throws as soon as the short write sets that
      // bit, and the exception must come through the writer to the caller.
      EXPECT_THROW(write(), std::ios_base::failure);
    } else {
      EXPECT_NO_THROW(write());
      EXPECT_FALSE(writer.stream().good());
    }
    EXPECT_TRUE(target.bad());
    // The bytes that still fitted were taken: 8 of the first value and 2 of the second.
    EXPECT_EQ(full.got.size(), 10u);
  }
}
