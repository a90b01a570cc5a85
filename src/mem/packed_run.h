// A run of short tagged byte strings held end to end in one buffer.
//
// Contract: a PackedRun keeps every (tag, bytes) pair appended to it, in
// order and exactly (any bytes, NUL included), with value semantics. An item
// costs its bytes and one header byte (a tag of three bits and a length up
// to 30), plus one byte per seven bits of length for longer ones, where a
// record of its own per item would cost tens of bytes: a million one-digit
// numbers take about 2 MB. Items are read forward only, by the byte offset
// Read() hands back, so a caller must start at offset 0, must not invent
// offsets, and must not keep the views Read() returns past the next change
// of the run. Tags are 0 to kMaxTag; a caller must not append others. The
// run also knows which tags it holds (Tags()), at no cost in size: a caller
// that gives one tag to items that need no further look can then tell that
// a whole run is of that kind without reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace palimbra::mem {

class PackedRun {
 public:
  static constexpr uint8_t kMaxTag = 7;

  struct Item {
    uint8_t tag;
    std::string_view bytes;
  };

  size_t size() const { return counts_ & kCountMask; }
  bool empty() const { return size() == 0; }
  // The tags appended since the run was made or cleared, bit 1 << tag each.
  uint8_t Tags() const { return static_cast<uint8_t>(counts_ >> kTagShift); }
  // The bytes the items take, headers included, and room for that many.
  size_t bytes() const { return buf_.size(); }
  void reserve(size_t bytes) { buf_.reserve(bytes); }

  void Append(uint8_t tag, std::string_view bytes) {
    const size_t n = bytes.size();
    char head[1 + (sizeof(size_t) * 8 + 6) / 7];
    size_t h = 1;
    if (n < kLongLength) {
      head[0] = static_cast<char>(tag | (n << kTagBits));
    } else {
      head[0] = static_cast<char>(tag | (kLongLength << kTagBits));
      size_t rest = n;
      do {
        uint8_t b = rest & 0x7F;
        rest >>= 7;
        head[h++] = static_cast<char>(rest ? b | 0x80 : b);
      } while (rest);
    }
    // One check for room, header and bytes written in place: runs hold
    // millions of short items.
    const size_t at = buf_.size();
    buf_.resize_and_overwrite(at + h + n, [&](char* p, size_t) {
      std::memcpy(p + at, head, h);
      if (n > 0) std::memcpy(p + at + h, bytes.data(), n);
      return at + h + n;
    });
    // The count never reaches the tag bits, so one add and one or keep both.
    counts_ = (counts_ + 1) | (uint64_t{1} << (kTagShift + tag));
  }

  // The item that starts at byte `at`, which moves on to the next item.
  Item Read(size_t& at) const {
    const uint8_t head = static_cast<uint8_t>(buf_[at++]);
    size_t n = head >> kTagBits;
    if (n == kLongLength) {
      n = 0;
      for (int shift = 0;; shift += 7) {
        const uint8_t b = static_cast<uint8_t>(buf_[at++]);
        n |= static_cast<size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
    }
    const Item item{static_cast<uint8_t>(head & kMaxTag), std::string_view(buf_.data() + at, n)};
    at += n;
    return item;
  }

  // The items as held, headers and bytes end to end in the layout Read()
  // reads: for a caller that walks a long run of short items at once and
  // copies their bytes in fixed-size pieces. Valid until the next change.
  std::string_view data() const { return buf_; }

  // Empties the run and gives its buffer back.
  void clear() {
    std::string().swap(buf_);
    counts_ = 0;
  }

 private:
  static constexpr unsigned kTagBits = 3;
  // A length field of all ones: the length follows in base-128 digits.
  static constexpr size_t kLongLength = 31;

  std::string buf_;
  // The item count in the low 56 bits and the tag set above it, in one
  // word: a value holds its run in a record whose size decides the heap
  // block every container takes, and no run comes near 2^56 items.
  static constexpr unsigned kTagShift = 56;
  static constexpr uint64_t kCountMask = (uint64_t{1} << kTagShift) - 1;
  uint64_t counts_ = 0;
};

}  // namespace palimbra::mem
