// The last pass of the export: exact edit lists and the index at the front.
//
// FFmpeg 5.1's MP4 muxer writes edit lists in a fixed movie time scale of 1/1000 s, so a
// first frame at 33,333 µs would be shown at 33 ms. The muxer therefore writes the index
// at the end, and this pass rebuilds it with a movie time scale in which every edit is
// exact, then moves it in front of the media data (what "+faststart" would do).

#include "media/linux/export_internal.h"
#include "media/posix_io.h"
#include "media/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

namespace media::exporting {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The most that finishMovieFile holds in memory and moves per step: 4 MiB, with `progress` raised
// by one after each such block.
constexpr std::size_t kCopyBlock = 4 << 20;
constexpr std::uint32_t kTrackEnabled = 0x1;

// Big-endian, as MP4 stores its numbers: the bytes 00 00 01 02 give 258. Nothing is checked here,
// so the caller has to know that `bytes` bytes, at most 8, are there to read.
std::uint64_t readBig(const std::uint8_t* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// The counterpart of readBig. Bits above the low `bytes` bytes are dropped without an error, which
// is why callers with large values pick the width with fits32 first. A negative number cast to
// unsigned keeps its two's complement form: -1 in 4 bytes is FF FF FF FF.
void appendBig(Bytes& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool fits32(std::uint64_t value) { return value <= UINT32_MAX; }

// A box of the index; only the boxes on the way to what is rewritten are opened up.
// Like everything in this file, used on the export thread.
struct Box {
    std::string type;
    // The bytes after the header, kept as they were unless a rewrite replaces them. IndexParser
    // fills either this or `children`, depending on `container`.
    Bytes payload;
    std::vector<Box> children;
    bool container = false;

    // Computed from the present contents on every call, so it follows any change to a payload or
    // child. The 8 is the header that write() puts out: a 4-byte length and a 4-byte type, also
    // for a box that was read with a 16-byte header.
    std::uint64_t size() const
    {
        std::uint64_t total = 8 + payload.size();
        for (const Box& child : children)
            total += child.size();
        return total;
    }

    void write(Bytes& out) const
    {
        appendBig(out, size(), 4);
        out.insert(out.end(), type.begin(), type.end());
        out.insert(out.end(), payload.begin(), payload.end());
        for (const Box& child : children)
            child.write(out);
    }

    // Looks at direct children and returns the first match, or null. The pointer leads into
    // `children`, so inserting or erasing there makes it stale; finish using it before changing
    // the list.
    Box* child(const std::string& name)
    {
        for (Box& box : children)
            if (box.type == name)
                return &box;
        return nullptr;
    }
};

class IndexParser {
public:
    explicit IndexParser(std::string subject) : subject_(std::move(subject)) {}

    // Splits `data` into consecutive boxes that must fill it exactly, and calls itself for the
    // bodies of containers. Empty data gives an empty list. Boxes of types not listed as
    // containers keep their body byte for byte, so they are written back unchanged.
    std::vector<Box> parse(const std::uint8_t* data, std::size_t size) const
    {
        std::vector<Box> boxes;
        std::size_t at = 0;
        while (at < size) {
            if (size - at < 8)
                invalid();
            std::uint64_t length = readBig(data + at, 4);
            std::size_t header = 8;
            // A length of 1 says that the real one follows the type as 8 bytes; 0 says that the
            // box runs to the end of what encloses it.
            if (length == 1) {
                if (size - at < 16)
                    invalid();
                length = readBig(data + at + 8, 8);
                header = 16;
            } else if (length == 0) {
                length = size - at;
            }
            // The lower bound makes every round advance, so the loop ends; the upper one keeps
            // `at` within `size`. Comparing with `size - at` rather than adding to `at` avoids an
            // overflow when a 64-bit length is huge.
            if (length < header || length > size - at)
                invalid();
            Box box;
            box.type.assign(reinterpret_cast<const char*>(data + at + 4), 4);
            const std::uint8_t* body = data + at + header;
            const std::size_t bodySize = length - header;
            static const char* const containers[] = {"moov", "trak", "edts", "mdia", "minf", "stbl"};
            box.container = std::any_of(std::begin(containers), std::end(containers),
                                        [&](const char* name) { return box.type == name; });
            if (box.container)
                box.children = parse(body, bodySize);
            else
                box.payload.assign(body, body + bodySize);
            boxes.push_back(std::move(box));
            at += length;
        }
        return boxes;
    }

    // Public so that the functions below, which are given the parser, can report a malformed index
    // under the same subject. Being noreturn, it lets them use a pointer right after the null
    // check that calls it.
    [[noreturn]] void invalid() const { throw PlatformError::ffmpeg(AVERROR_INVALIDDATA, subject_); }

private:
    std::string subject_;
};

// Full-box header fields (version, creation and modification times) and what follows the
// duration, the same in both versions of mvhd and tkhd.
struct TimedHeader {
    // The three bytes after the version. The version itself is not kept: timedHeaderPayload picks
    // it anew from the values.
    std::uint32_t flags = 0;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint32_t middle = 0; // mvhd: time scale; tkhd: track id
    std::uint32_t reserved = 0; // tkhd only
    std::uint64_t duration = 0;
    Bytes rest;
};

// Also used for mdhd, which has the layout of mvhd up to the duration. `track` adds the 4 reserved
// bytes that tkhd has between its id and its duration.
TimedHeader readTimedHeader(const Box& box, bool track, const IndexParser& parser)
{
    const Bytes& p = box.payload;
    if (p.size() < 4)
        parser.invalid();
    TimedHeader header;
    header.flags = static_cast<std::uint32_t>(readBig(&p[1], 3));
    const bool wide = p[0] == 1;
    const int time = wide ? 8 : 4;
    // The bytes up to and including the duration. A version 0 tkhd needs 4 + 8 + 4 + 4 + 4 = 24, a
    // version 1 tkhd 4 + 16 + 4 + 4 + 8 = 36; without the reserved field it is 20 and 32.
    const std::size_t fixed = 4 + 2 * time + 4 + (track ? 4 : 0) + time;
    if (p.size() < fixed)
        parser.invalid();
    std::size_t at = 4;
    header.created = readBig(&p[at], time), at += time;
    header.modified = readBig(&p[at], time), at += time;
    header.middle = static_cast<std::uint32_t>(readBig(&p[at], 4)), at += 4;
    // The comma keeps the advance inside the `if`; as a statement of its own it would skip 4 bytes
    // of mvhd and mdhd too.
    if (track)
        header.reserved = static_cast<std::uint32_t>(readBig(&p[at], 4)), at += 4;
    header.duration = readBig(&p[at], time), at += time;
    header.rest.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    return header;
}

// Writes version 0 unless a time or the duration needs more than 32 bits, whatever version was
// read. The payload may therefore change its length, so headers have to be rewritten before the
// index is measured for the shift.
Bytes timedHeaderPayload(const TimedHeader& header, bool track)
{
    const bool wide = !fits32(header.created) || !fits32(header.modified) || !fits32(header.duration);
    const int time = wide ? 8 : 4;
    Bytes out;
    out.push_back(wide ? 1 : 0);
    appendBig(out, header.flags, 3);
    appendBig(out, header.created, time);
    appendBig(out, header.modified, time);
    appendBig(out, header.middle, 4);
    if (track)
        appendBig(out, header.reserved, 4);
    appendBig(out, header.duration, time);
    out.insert(out.end(), header.rest.begin(), header.rest.end());
    return out;
}

// Builds the edts box that delays a track by its start and then plays its media from `mediaTime`.
// With a start of 3000 units and a duration of 90000, the entries are (3000, -1) and (90000,
// mediaTime); with a start of 0 there is just the second.
Box editBox(const TrackEdit& edit, std::int64_t movieTimescale)
{
    struct Entry {
        std::uint64_t duration;
        std::int64_t mediaTime;
    };
    std::vector<Entry> entries;
    const std::int64_t start = unitsAt(edit.start, movieTimescale);
    // A media time of -1 marks an empty edit: nothing of the track is shown for that long.
    if (start > 0)
        entries.push_back({static_cast<std::uint64_t>(start), -1});
    entries.push_back({static_cast<std::uint64_t>(unitsAt(edit.duration, movieTimescale)), edit.mediaTime});

    // One entry out of range widens the whole table, since the version in the box applies to all
    // its entries. The -1 of an empty edit fits in 32 bits and does not cause this by itself.
    const bool wide = std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
        return !fits32(e.duration) || e.mediaTime > INT32_MAX || e.mediaTime < INT32_MIN;
    });
    Box elst;
    elst.type = "elst";
    Bytes& p = elst.payload;
    // Version and flags in one number: 1 << 24 puts a 1 in the version byte and leaves the flags
    // at zero.
    appendBig(p, wide ? 1u << 24 : 0, 4);
    appendBig(p, entries.size(), 4);
    for (const Entry& e : entries) {
        appendBig(p, e.duration, wide ? 8 : 4);
        appendBig(p, static_cast<std::uint64_t>(e.mediaTime), wide ? 8 : 4);
        appendBig(p, 0x00010000, 4); // rate 1.0
    }
    Box edts;
    edts.type = "edts";
    edts.container = true;
    edts.children.push_back(std::move(elst));
    return edts;
}

// Rewrites one trak for `edit`; returns its duration in the movie time scale.
std::uint64_t rewriteTrack(Box& trak, const TrackEdit& edit, std::int64_t movieTimescale, const IndexParser& parser)
{
    Box* tkhd = trak.child("tkhd");
    if (!tkhd)
        parser.invalid();
    TimedHeader header = readTimedHeader(*tkhd, true, parser);
    // After the duration: 8 reserved bytes, the layer, then the alternate group.
    if (header.rest.size() < 12)
        parser.invalid();
    // The empty time before the track counts as part of its length, so this equals the sum of the
    // durations in the edit list: 3000 + 90000 gives 93000.
    const std::uint64_t duration =
        static_cast<std::uint64_t>(unitsAt(edit.start, movieTimescale) + unitsAt(edit.duration, movieTimescale));
    header.duration = duration;
    // Changes the enabled bit alone; the other flags stay as the muxer set them.
    header.flags = edit.enabled ? header.flags | kTrackEnabled : header.flags & ~kTrackEnabled;
    header.rest[10] = static_cast<std::uint8_t>(edit.alternateGroup >> 8);
    header.rest[11] = static_cast<std::uint8_t>(edit.alternateGroup);
    tkhd->payload = timedHeaderPayload(header, true);

    Box* mdia = trak.child("mdia");
    Box* mdhd = mdia ? mdia->child("mdhd") : nullptr;
    if (!mdhd)
        parser.invalid();
    TimedHeader media = readTimedHeader(*mdhd, false, parser);
    // Counted in the track's own time scale, which stays as it was read, unlike the two durations
    // in the movie's.
    media.duration = edit.mediaDuration;
    mdhd->payload = timedHeaderPayload(media, false);

    // The muxer's edit list goes, or the track would have two. This comes after the last use of
    // `tkhd`, which points into the list changed here.
    std::erase_if(trak.children, [](const Box& box) { return box.type == "edts"; });
    auto after = std::find_if(trak.children.begin(), trak.children.end(),
                              [](const Box& box) { return box.type == "tkhd"; });
    // `after` is valid, because a missing tkhd was rejected above and the erase removes just edts
    // boxes.
    trak.children.insert(after + 1, editBox(edit, movieTimescale));
    return duration;
}

// A chunk offset table (stco or co64) whose entries move with the media data.
struct ChunkOffsets {
    // Points into the box tree, so the tables are collected after the tracks have been rewritten,
    // and no box may be inserted or erased while they are in use.
    Box* box;
    // The places as read, without any shift. encode() leaves them alone, so it can be repeated
    // with another shift or width.
    std::vector<std::uint64_t> offsets;

    // Replaces the payload, with entries as wide as the box's present type asks. The length
    // depends on the type and the count, not on `shift`: three entries take 8 + 12 = 20 bytes in
    // stco and 8 + 24 = 32 in co64.
    void encode(std::uint64_t shift)
    {
        const bool wide = box->type == "co64";
        Bytes& p = box->payload;
        p.clear();
        appendBig(p, 0, 4);
        appendBig(p, offsets.size(), 4);
        for (std::uint64_t offset : offsets)
            appendBig(p, offset + shift, wide ? 8 : 4);
    }
};

// The table of a stco or co64 box.
ChunkOffsets readChunkOffsets(Box& box, const IndexParser& parser)
{
    const Bytes& p = box.payload;
    const int width = box.type == "co64" ? 8 : 4;
    if (p.size() < 8)
        parser.invalid();
    const std::uint64_t count = readBig(&p[4], 4);
    // Checked before the reserve, so a false count cannot ask for more memory than the payload
    // justifies. The product is computed in 64 bits and cannot overflow with a 32-bit count.
    if (p.size() < 8 + count * width)
        parser.invalid();
    ChunkOffsets table{&box, {}};
    table.offsets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        table.offsets.push_back(readBig(&p[8 + i * width], width));
    return table;
}

void collectChunkOffsets(Box& box, std::vector<ChunkOffsets>& tables, const IndexParser& parser)
{
    for (Box& child : box.children) {
        if (child.container)
            collectChunkOffsets(child, tables, parser);
        else if (child.type == "stco" || child.type == "co64")
            tables.push_back(readChunkOffsets(child, parser));
    }
}

// The index rebuilt for the movie; its chunk offsets already count its own size, since it
// goes in front of the media data.
Bytes rebuildIndex(const Bytes& moov, std::int64_t movieTimescale, const std::vector<TrackEdit>& edits,
                   const IndexParser& parser)
{
    std::vector<Box> top = parser.parse(moov.data(), moov.size());
    if (top.size() != 1 || top[0].type != "moov")
        parser.invalid();
    Box& root = top[0];

    std::size_t next = 0;
    std::uint64_t movieDuration = 0;
    for (Box& box : root.children) {
        if (box.type != "trak")
            continue;
        // Edits are matched to tracks by position alone, so `edits` must follow the order of the
        // trak boxes and have exactly as many entries.
        if (next == edits.size())
            parser.invalid();
        // The movie lasts as long as its longest track.
        movieDuration = std::max(movieDuration, rewriteTrack(box, edits[next++], movieTimescale, parser));
    }
    if (next != edits.size())
        parser.invalid();

    Box* mvhd = root.child("mvhd");
    if (!mvhd)
        parser.invalid();
    TimedHeader header = readTimedHeader(*mvhd, false, parser);
    header.middle = static_cast<std::uint32_t>(movieTimescale);
    header.duration = movieDuration;
    mvhd->payload = timedHeaderPayload(header, false);

    std::vector<ChunkOffsets> tables;
    collectChunkOffsets(root, tables, parser);
    // Moving the data may push offsets past 4 GiB; a table that overflows becomes co64,
    // which grows the index and moves the data a little further.
    for (;;) {
        // Gives every payload the length that its box's type now calls for, so that size() is
        // right; the offsets written here are provisional.
        for (ChunkOffsets& table : tables)
            table.encode(0);
        const std::uint64_t shift = root.size();
        bool widened = false;
        for (ChunkOffsets& table : tables) {
            // Widening a table of 1000 entries adds 4000 bytes, which can push another table past
            // the limit, hence another round. Tables are not narrowed again, so the loop ends
            // after at most one round per table and a last one that changes nothing.
            if (table.box->type == "stco" && std::any_of(table.offsets.begin(), table.offsets.end(),
                                                         [&](std::uint64_t o) { return !fits32(o + shift); })) {
                table.box->type = "co64";
                widened = true;
            }
        }
        if (!widened) {
            // The length is the same as with a shift of 0, so `shift` is still the size of the
            // index being written.
            for (ChunkOffsets& table : tables)
                table.encode(shift);
            break;
        }
    }
    Bytes out;
    out.reserve(root.size());
    root.write(out);
    return out;
}

// Reads `size` bytes at `at`: a file shorter than its boxes say is invalid, a read that fails
// is its POSIX error, each naming `subject`.
void readBoxBytes(int fd, std::uint8_t* data, std::size_t size, std::uint64_t at, const std::string& subject)
{
    int error = 0;
    if (readFullyAt(fd, data, size, at, &error) != size)
        throw error != 0 ? PlatformError::posix(error, subject) : PlatformError::ffmpeg(AVERROR_INVALIDDATA, subject);
}

// The movie being finished, open as a descriptor its caller owns; errors name `subject`.
class File {
public:
    File(int descriptor, std::string subject) : subject_(std::move(subject)), fd_(descriptor) {}

    std::uint64_t size() const
    {
        struct stat info;
        if (::fstat(fd_, &info) != 0)
            throwErrno();
        return static_cast<std::uint64_t>(info.st_size);
    }

    void read(std::uint8_t* data, std::size_t size, std::uint64_t at) const { readBoxBytes(fd_, data, size, at, subject_); }

    int descriptor() const { return fd_; }

    void write(const std::uint8_t* data, std::size_t size, std::uint64_t at) const
    {
        if (int error = writeFullyAt(fd_, data, size, at))
            throw PlatformError::posix(error, subject_);
    }

    void truncate(std::uint64_t size) const
    {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
            throwErrno();
    }

    // To be called straight after the failed call, before anything else can change errno.
    [[noreturn]] void throwErrno() const { throw PlatformError::posix(errno, subject_); }

private:
    std::string subject_;
    int fd_;
};

// The samples of one track's sample table (stbl) where the muxer put them: each chunk's samples
// one after the other from the chunk's offset. Nullopt for a table kept in a form this does not
// read (compact sample sizes).
std::optional<std::vector<SamplePlace>> trackSamplePlaces(Box& stbl, const IndexParser& parser)
{
    Box* stsc = stbl.child("stsc");
    Box* stsz = stbl.child("stsz");
    // A track has its offsets in one of two forms, 32-bit stco or 64-bit co64; readChunkOffsets
    // tells them apart by type.
    Box* offsetsBox = stbl.child("stco") ? stbl.child("stco") : stbl.child("co64");
    if (!stsz || !stsc || !offsetsBox)
        return std::nullopt;
    const std::vector<std::uint64_t> chunks = readChunkOffsets(*offsetsBox, parser).offsets;

    const Bytes& sizes = stsz->payload;
    if (sizes.size() < 12)
        parser.invalid();
    const std::uint64_t fixedSize = readBig(&sizes[4], 4);
    const std::uint64_t count = readBig(&sizes[8], 4);
    // A fixed size of 0 means that a table follows with 4 bytes per sample. Otherwise all samples
    // share the size and there is no table to check `count` against.
    if (fixedSize == 0 && sizes.size() < 12 + 4 * count)
        parser.invalid();

    const Bytes& runs = stsc->payload;
    if (runs.size() < 8)
        parser.invalid();
    const std::uint64_t entries = readBig(&runs[4], 4);
    if (runs.size() < 8 + 12 * entries)
        parser.invalid();

    std::vector<SamplePlace> places;
    // The cap matters for a fixed sample size, where nothing has confirmed `count` yet: a false
    // one must not reserve gigabytes. Larger tracks simply grow the vector.
    places.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 24)));
    // An entry gives a first chunk, counted from 1, and the samples per chunk, valid until the
    // next entry's first chunk. With 5 chunks and the entries (1, 10) and (5, 3), chunks 1 to 4
    // hold 10 samples and chunk 5 holds 3, so `count` must be 43.
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::uint64_t first = readBig(&runs[8 + 12 * e], 4);
        const std::uint64_t perChunk = readBig(&runs[12 + 12 * e], 4);
        // One past the run's last chunk. Offset 20 + 12 * e is the first chunk of the entry after
        // this one; the last run goes on through the final chunk.
        const std::uint64_t last = e + 1 < entries ? readBig(&runs[20 + 12 * e], 4) : chunks.size() + 1;
        if (first == 0 || last < first || last > chunks.size() + 1)
            parser.invalid();
        for (std::uint64_t chunk = first; chunk < last; ++chunk) {
            std::uint64_t at = chunks[chunk - 1];
            for (std::uint64_t i = 0; i < perChunk; ++i) {
                // Keeps the lookup of the size below inside its table, and stops a false
                // `perChunk` from running on.
                if (places.size() == count)
                    parser.invalid();
                const std::uint64_t size = fixedSize != 0 ? fixedSize : readBig(&sizes[12 + 4 * places.size()], 4);
                places.push_back({at, static_cast<std::uint32_t>(size)});
                at += size;
            }
        }
    }
    if (places.size() != count)
        parser.invalid();
    return places;
}

} // namespace

// `head` has to begin with the whole ftyp box. The special lengths 0 and 1 are refused here, as
// both are below 8.
std::uint64_t fileTypeBoxSize(const Bytes& head, const std::string& subject)
{
    const IndexParser parser(subject);
    if (head.size() < 8 || std::memcmp(head.data() + 4, "ftyp", 4) != 0)
        parser.invalid();
    const std::uint64_t size = readBig(head.data(), 4);
    if (size < 8 || size > head.size())
        parser.invalid();
    return size;
}

// Follows the same length rules as IndexParser::parse, but on the file and without opening
// containers. It reads 8 or 16 bytes per box, so the size of the media data does not matter.
std::vector<TopLevelBox> topLevelBoxes(int fd, std::uint64_t end, const std::string& subject)
{
    const IndexParser parser(subject);
    std::vector<TopLevelBox> boxes;
    std::uint64_t at = 0;
    while (at < end) {
        std::uint8_t header[16];
        if (end - at < 8)
            parser.invalid();
        readBoxBytes(fd, header, 8, at, subject);
        std::uint64_t length = readBig(header, 4);
        std::uint64_t headerSize = 8;
        if (length == 1) {
            if (end - at < 16)
                parser.invalid();
            readBoxBytes(fd, header + 8, 8, at + 8, subject);
            length = readBig(header + 8, 8);
            headerSize = 16;
        } else if (length == 0) {
            length = end - at;
        }
        if (length < headerSize || length > end - at)
            parser.invalid();
        boxes.push_back({std::string(reinterpret_cast<char*>(header + 4), 4), at, length, headerSize});
        at += length;
    }
    return boxes;
}

// One list per trak, in the order of the index, with offsets as the muxer wrote them, before any
// shift. A single track in an unsupported form gives nullopt for the whole movie, while a track
// without a sample table is an error.
std::optional<std::vector<std::vector<SamplePlace>>> samplePlaces(const Bytes& moov, const std::string& subject)
{
    const IndexParser parser(subject);
    std::vector<Box> top = parser.parse(moov.data(), moov.size());
    if (top.size() != 1 || top[0].type != "moov")
        parser.invalid();
    std::vector<std::vector<SamplePlace>> tracks;
    for (Box& trak : top[0].children) {
        if (trak.type != "trak")
            continue;
        Box* mdia = trak.child("mdia");
        Box* minf = mdia ? mdia->child("minf") : nullptr;
        Box* stbl = minf ? minf->child("stbl") : nullptr;
        if (!stbl)
            parser.invalid();
        auto places = trackSamplePlaces(*stbl, parser);
        if (!places)
            return std::nullopt;
        tracks.push_back(std::move(*places));
    }
    return tracks;
}

// `moov` is the complete box, header included. The offsets in the result hold if the media data is
// placed exactly the result's size further on than in the muxer's file.
Bytes frontIndex(const Bytes& moov, std::int64_t movieTimescale, const std::vector<TrackEdit>& edits,
                 const std::string& subject)
{
    return rebuildIndex(moov, movieTimescale, edits, IndexParser(subject));
}

// Works in place: the old index is read and rebuilt in memory, the data moved up by the new
// index's size, and the index written into the gap. Cancelling returns normally with the data
// partly moved and no index in front, so the caller has to look at `cancelled` itself.
void finishMovieFile(int descriptor, const std::string& subject, std::int64_t movieTimescale,
                     const std::vector<TrackEdit>& edits, const std::atomic<bool>& cancelled,
                     std::atomic<std::uint64_t>& progress)
{
    const IndexParser parser(subject);
    const File file(descriptor, subject);
    const std::vector<TopLevelBox> boxes = topLevelBoxes(file.descriptor(), file.size(), subject);
    // The muxer wrote ftyp first and the index last.
    if (boxes.size() < 3 || boxes.front().type != "ftyp" || boxes.back().type != "moov")
        parser.invalid();
    const TopLevelBox& moov = boxes.back();
    const std::uint64_t dataStart = boxes.front().size;
    const std::uint64_t dataEnd = moov.offset;

    // Read before anything moves, because the shifted data is written over the place where this
    // index stands.
    Bytes index(moov.size);
    file.read(index.data(), index.size(), moov.offset);
    const Bytes rebuilt = rebuildIndex(index, movieTimescale, edits, parser);
    const std::uint64_t shift = rebuilt.size();

    // Back to front, so that no block is overwritten before it has been moved.
    Bytes block(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, dataEnd - dataStart)));
    for (std::uint64_t end = dataEnd; end > dataStart;) {
        if (cancelled)
            return;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - dataStart));
        // With 10 MiB of data the blocks are 4, 4 and 2 MiB, from the end. For a shift of 1 MiB,
        // bytes 6 to 10 go to 7 to 11, then 2 to 6 go to 3 to 7, covering only what has already
        // been moved.
        end -= length;
        file.read(block.data(), length, end);
        file.write(block.data(), length, end + shift);
        progress.fetch_add(1, std::memory_order_relaxed);
    }
    // Fills exactly the `shift` bytes between ftyp and the moved data. Until the loop is done,
    // that place may still hold data that has not been moved.
    file.write(rebuilt.data(), rebuilt.size(), dataStart);
    // Cuts off what remains of the old index when it was longer than the new one; otherwise the
    // file already ends here.
    file.truncate(dataEnd + shift);
}

} // namespace media::exporting
