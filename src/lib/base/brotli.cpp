/*
 * Decompresses a whole in-memory Brotli stream into a string, draining the decoder through a 4 KiB
 * stack buffer until the stream ends; truncated, damaged or over-long input becomes an error.
 */
#include "kelto/brotli.hpp"

#include <brotli/decode.h>

#include <memory>

namespace kelto {

result<std::string> brotli_decompress(std::string_view compressed) {
  // The deleter frees the decoder on every return path, errors included.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return unexpected("brotli", "cannot create decoder");

  std::string out;
  auto avail_in = compressed.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  char buf[4096];
  while (true) {
    std::size_t avail_out = sizeof buf;
    auto next_out = reinterpret_cast<std::uint8_t*>(buf);
    const auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Bytes produced this round are appended before rc is inspected, so the final chunk is kept
    // even on success.
    out.append(buf, sizeof buf - avail_out);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Data after the stream's end is refused rather than ignored.
        if (avail_in != 0) return unexpected("brotli", "trailing bytes after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The buffer filled up; loop again with it emptied.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input was supplied at once, so a request for more means the stream stops early.
        return unexpected("brotli", "truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return unexpected("brotli", std::string("damaged stream: ") +
                                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

}  // namespace kelto
