/*
 * Turns blob text into stored bytes and back: encode_content zstd-compresses text of 256 bytes or
 * more and otherwise keeps the text as it is, reporting which through `compressed`; decode_content
 * undoes it. Each thread keeps its own zstd contexts, made on first use and reused, so concurrent
 * calls share no state.
 */
#include "backend/blob_codec.h"

#include <zstd.h>

#include <memory>

namespace korvo::backend {
namespace {

// Shorter texts gain too little to be worth a frame header and a call.
constexpr size_t kMinCompressedBytes = 256;
// zstd's fastest regular level: about 400 MB/s per core on source code.
constexpr int kLevel = 1;

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

std::string encode_content(std::string_view text, bool& compressed) {
  compressed = false;
  if (text.size() < kMinCompressedBytes) return std::string(text);
  thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> ctx(ZSTD_createCCtx());
  std::string out(ZSTD_compressBound(text.size()), '\0');
  size_t n =
      ctx ? ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), text.data(), text.size(), kLevel)
          : 0;
  // Stores the raw text when no context could be made, zstd failed, or the frame is no smaller
  // than the text, e.g. 300 bytes giving a 310-byte frame.
  if (!ctx || ZSTD_isError(n) || n >= text.size()) return std::string(text);
  out.resize(n);
  compressed = true;
  return out;
}

Result<std::string> decode_content(std::string_view stored, bool compressed) {
  if (!compressed) return std::string(stored);
  unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
  // The output is sized from the size recorded in the frame header, which ZSTD_compressCCtx
  // writes; frames without it, or claiming over 4 GiB, are refused.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1ull << 32)) {
    return fail("stored blob content is damaged (not a zstd frame)");
  }
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail("out of memory for a zstd context");
  std::string out(static_cast<size_t>(size), '\0');
  size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(n) || n != out.size()) {
    return fail(std::string("stored blob content is damaged: ") +
                (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "wrong size"));
  }
  return out;
}

}  // namespace korvo::backend
