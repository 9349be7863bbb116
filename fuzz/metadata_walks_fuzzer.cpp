// Fuzz target: the walks of a file's chunks and tags (cli/extra_chunks.h, cli/tag_blocks.h) over
// arbitrary bytes, as the program meets them in an input and in the result libsndfile wrote. The
// input is split in two: the "input" file and the "result" file. Every walk must end without a
// fault; every chunk and block found must lie within its file; every piece planned for carrying
// must read from within the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/extra_chunks.h"
#include "cli/tag_blocks.h"

namespace {

using Bytes = std::vector<unsigned char>;

hushmark::cli::ReadAt readerOf(const Bytes& bytes) {
    return [&bytes](std::uint64_t at, void* to, std::size_t size) {
        if (at > bytes.size() || size > bytes.size() - at) return false;
        if (size > 0) std::memcpy(to, bytes.data() + at, size);
        return true;
    };
}

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "metadata walks: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const Bytes input = provider.ConsumeBytes<unsigned char>(provider.ConsumeIntegralInRange<std::size_t>(0, size));
    const Bytes result = provider.ConsumeRemainingBytes<unsigned char>();
    namespace cli = hushmark::cli;

    const cli::ChunkList in = cli::listChunks(readerOf(input), input.size());
    const cli::ChunkList out = cli::listChunks(readerOf(result), result.size());
    for (const cli::Chunk& c : in.chunks) check(c.at + 8 + c.size <= input.size(), "a chunk past the input's end");
    const cli::Carriage carriage = cli::planCarriage(readerOf(input), in, readerOf(result), out);
    for (const cli::ChunkPiece& p : carriage.pieces) check(p.from + p.size <= input.size(), "a piece past the input's end");
    cli::chunksLeftOut(readerOf(input), in, {"a"});
    cli::infoTexts(readerOf(input), in);

    const cli::FlacLayout flacIn = cli::listFlacBlocks(readerOf(input), input.size());
    const cli::FlacLayout flacOut = cli::listFlacBlocks(readerOf(result), result.size());
    for (const cli::FlacBlock& b : flacIn.blocks) check(b.at + 4 + b.size <= input.size(), "a block past the input's end");
    if (flacIn.flac && flacOut.flac && flacOut.problem.empty()) {
        cli::carriedFlacMetadata(readerOf(input), flacIn, readerOf(result), flacOut);
    }
    cli::tagsLeftOut(readerOf(input), input.size(), {"a"}, provider.ConsumeBool());
    cli::oggComments(readerOf(result), result.size());
    cli::id3Frames(readerOf(result), result.size());
    return 0;
}
