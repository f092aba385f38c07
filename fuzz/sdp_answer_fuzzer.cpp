// Whatever an i.MX boot ROM sends back, through the serial download
// protocol's answer readers on both links: the loader's write, its start and
// the fuse read take any bytes, in any cutting, without overrun.
#include <cstdint>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

// The link's real answer reader (getDataFromBuffer), fed the fuzzer's bytes
// as answers instead of a device's.
template <typename Link>
class FuzzedLink : public Link {
 public:
  template <typename... Args>
  FuzzedLink(const uint8_t* data, size_t size, Args... args) : Link(args...), data_(data), size_(size) {}
  bool init() override { return true; }
  int writeData(const std::vector<uint8_t>& bytes) override { return static_cast<int>(bytes.size()); }
  // Each answer: a length byte, then that many bytes.
  int readData(std::vector<uint8_t>& bytes, unsigned int) override {
    if (at_ >= size_) return 0;
    size_t count = data_[at_++];
    if (count > size_ - at_) count = size_ - at_;
    bytes.insert(bytes.end(), data_ + at_, data_ + at_ + count);
    at_ += count;
    return static_cast<int>(count);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void exercise(SDPLoader_Interface* link) {
  SDPLoader loader;
  loader.setLoader(link);
  loader.init();
  loader.writeLoader(std::vector<uint8_t>(3000, 0x5A), 0x20000000);
  unsigned long long id = 0;
  loader.getFingerprint(id);
  loader.startLoader(0x20000400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exercise(new FuzzedLink<Serial_SDPLoader>(data, size, "/nonexistent"));
  exercise(new FuzzedLink<HID_SDPLoader>(data, size, static_cast<unsigned short>(0x1FC9),
                                         static_cast<unsigned short>(0x0130)));
  return 0;
}
