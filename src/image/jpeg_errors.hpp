#pragma once
// How the image module's libjpeg calls fail: the codec's message is kept
// and the codec jumps back to the caller's setjmp, which then throws. Every
// C++ object such a call uses lives outside the function that sets the jump.
#include <csetjmp>
// Before jpeglib.h: it uses FILE and size_t without including them.
#include <cstdio>

#include <jpeglib.h>

namespace quibbet::image {

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg's error_exit for a codec whose `err` is a JpegErrors: keeps the
// message and jumps.
extern "C" void jpeg_keep_error_and_jump(j_common_ptr cinfo);

}  // namespace quibbet::image
