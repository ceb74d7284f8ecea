/*
 * Gives FFmpeg's C objects their release functions, so that an owning pointer frees each one the
 * way its library requires, and builds I/O contexts around a caller's callbacks. The deleters take
 * the pointer by value, so the null the library writes back reaches only their own copy. What
 * differs between them is who owns the I/O context behind a format context.
 */
#include "media/linux/ffmpeg_owners.h"

#include "media/platform_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace media::ffmpeg {

void CodecContextFree::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }

// Leaves `pb` open: it belongs to whoever set it, as in a movie written through a separately owned
// I/O context.
void OutputFree::operator()(AVFormatContext* context) const { avformat_free_context(context); }

void OutputClose::operator()(AVFormatContext* context) const
{
    if (context->pb)
        avio_closep(&context->pb);
    avformat_free_context(context);
}

void InputClose::operator()(AVFormatContext* context) const { avformat_close_input(&context); }

void CustomInputClose::operator()(AVFormatContext* context) const
{
    // Read before the close, which frees the context but leaves a custom `pb` alone. Without the
    // flag the library closes `pb` itself, and freeing it here would be a double free.
    AVIOContext* io = context->flags & AVFMT_FLAG_CUSTOM_IO ? context->pb : nullptr;
    avformat_close_input(&context);
    if (io)
        freeIo(io);
}

void IoContextFree::operator()(AVIOContext* io) const
{
    void* opaque = io->opaque;
    // Freed through the context, since FFmpeg may have replaced the buffer it was given;
    // avio_context_free does not release it.
    av_freep(&io->buffer);
    avio_context_free(&io);
    if (freeOpaque)
        freeOpaque(opaque);
}

Dictionary::~Dictionary() { av_dict_free(&dictionary_); }

namespace {

// When this throws, `freeOpaque` has not run and `opaque` is still the caller's.
IoContext customIoContext(int bufferSize, void* opaque, int (*read)(void*, std::uint8_t*, int),
                          int (*write)(void*, std::uint8_t*, int), std::int64_t (*seek)(void*, std::int64_t, int),
                          void (*freeOpaque)(void*), const std::string& subject)
{
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(bufferSize));
    if (!buffer)
        throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
    IoContext io(avio_alloc_context(buffer, bufferSize, write ? 1 : 0, opaque, read, write, seek), {freeOpaque});
    if (!io) {
        av_free(buffer);
        throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
    }
    return io;
}

} // namespace

IoContext readingIoContext(int bufferSize, void* opaque, int (*read)(void*, std::uint8_t*, int),
                           std::int64_t (*seek)(void*, std::int64_t, int), void (*freeOpaque)(void*),
                           const std::string& subject)
{
    return customIoContext(bufferSize, opaque, read, nullptr, seek, freeOpaque, subject);
}

// `opaque` stays the caller's and must outlive the context. Freeing the context does not flush it,
// so call avio_flush first.
IoContext writingIoContext(int bufferSize, void* opaque, int (*write)(void*, std::uint8_t*, int),
                           std::int64_t (*seek)(void*, std::int64_t, int), const std::string& subject)
{
    return customIoContext(bufferSize, opaque, nullptr, write, seek, nullptr, subject);
}

void PacketFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }

void FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

// Buffers still in use keep the pool's memory alive until the last is released.
void BufferPoolFree::operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }

void SwrFree::operator()(SwrContext* context) const { swr_free(&context); }

} // namespace media::ffmpeg
