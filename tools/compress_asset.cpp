// Build tool: compresses one file of the built web interface with brotli at
// the highest quality, and prints the file's SHA-256 digest in the source
// form of a content policy ("'sha256-" + Base64 + "'").
// Usage: compress_asset <input> <output>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <brotli/encode.h>
#include <glib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: compress_asset <input> <output>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "compress_asset: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               data.data(), &size, out.data())) {
        std::fprintf(stderr, "compress_asset: cannot compress %s\n", argv[1]);
        return 1;
    }
    std::ofstream file(argv[2], std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(size));
    if (!file) {
        std::fprintf(stderr, "compress_asset: cannot write %s\n", argv[2]);
        return 1;
    }
    guint8 digest[32];
    gsize digest_size = sizeof digest;
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, data.data(), static_cast<gssize>(data.size()));
    g_checksum_get_digest(checksum, digest, &digest_size);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, digest_size);
    std::printf("'sha256-%s'", base64);
    g_free(base64);
    return 0;
}
