#include "media/video_recovery.h"

#include "media/posix_io.h"
#include "media/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace media {
namespace {

// The index of a fragmented file and a fragment's moof are a few kilobytes; anything larger
// is not read into memory (a finished file's index is not read at all).
constexpr std::uint64_t kLargestReadBox = 16 << 20;
constexpr std::int64_t kLargestTime = std::numeric_limits<std::int64_t>::max() / 4;
// The extended type of the writer's hold note.
constexpr std::array<std::uint8_t, 16> kHoldNoteType = {0x24, 0x92, 0x43, 0x72, 0x39, 0x15, 0x49, 0x4a,
                                                        0x9a, 0xc5, 0x0a, 0xd4, 0xc7, 0x7c, 0x05, 0xf8};

// Big-endian fields of a box held in memory; a read past the end leaves the cursor failed
// and yields zeros.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint64_t read(int bytes)
    {
        if (!ok_ || data_.size() - at_ < static_cast<std::size_t>(bytes)) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | data_[at_++];
        return value;
    }
    void skip(std::size_t bytes)
    {
        if (!ok_ || data_.size() - at_ < bytes)
            ok_ = false;
        else
            at_ += bytes;
    }
    std::size_t left() const { return ok_ ? data_.size() - at_ : 0; }
    bool ok() const { return ok_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

struct Child {
    std::string_view type;
    std::span<const std::uint8_t> body;
};

// The boxes inside a box's body, up to the first that is not whole.
std::vector<Child> children(std::span<const std::uint8_t> body)
{
    std::vector<Child> found;
    std::size_t at = 0;
    while (body.size() - at >= 8) {
        Cursor cursor(body.subspan(at));
        std::uint64_t size = cursor.read(4);
        const auto* type = reinterpret_cast<const char*>(body.data() + at + 4);
        cursor.skip(4);
        std::uint64_t header = 8;
        if (size == 1) {
            size = cursor.read(8);
            header = 16;
        } else if (size == 0) {
            size = body.size() - at;
        }
        if (!cursor.ok() || size < header || size > body.size() - at)
            break;
        found.push_back({std::string_view(type, 4), body.subspan(at + header, size - header)});
        at += size;
    }
    return found;
}

const Child* find(const std::vector<Child>& boxes, std::string_view type)
{
    for (const Child& box : boxes)
        if (box.type == type)
            return &box;
    return nullptr;
}

// The video track as the index describes it.
struct Track {
    std::uint32_t id = 0;
    std::uint32_t timescale = 0;
    std::uint32_t defaultDuration = 0; // trex
    std::uint32_t defaultSize = 0;     // trex
    std::int64_t shift = 0;            // media time to movie time, in track units (the edit list)
};

struct Index {
    bool fragmented = false;
    std::optional<Track> video;
};

// Time scale of mvhd or mdhd: after the version and flags, the two times.
std::uint32_t timescaleOf(std::span<const std::uint8_t> body)
{
    Cursor c(body);
    const bool wide = c.read(1) == 1;
    c.skip(3 + (wide ? 16 : 8));
    const auto scale = static_cast<std::uint32_t>(c.read(4));
    return c.ok() ? scale : 0;
}

// Empty edits followed by the first edit of media: presentation = media time + shift.
std::optional<std::int64_t> editShift(const Child* edts, std::uint32_t movieScale, std::uint32_t trackScale)
{
    if (!edts)
        return 0;
    const std::vector<Child> boxes = children(edts->body);
    const Child* elst = find(boxes, "elst");
    if (!elst)
        return 0;
    Cursor c(elst->body);
    const bool wide = c.read(1) == 1;
    c.skip(3);
    const std::uint64_t entries = c.read(4);
    std::uint64_t empty = 0; // movie units
    for (std::uint64_t i = 0; i < entries && c.ok(); ++i) {
        const std::uint64_t duration = c.read(wide ? 8 : 4);
        const std::uint64_t raw = c.read(wide ? 8 : 4);
        c.skip(4);
        const std::int64_t mediaTime =
            wide ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
        if (!c.ok())
            return std::nullopt;
        if (mediaTime == -1) {
            if (duration > static_cast<std::uint64_t>(kLargestTime) || empty > static_cast<std::uint64_t>(kLargestTime))
                return std::nullopt;
            empty += duration;
            continue;
        }
        if (mediaTime < 0 || mediaTime > kLargestTime)
            return std::nullopt;
        const unsigned __int128 scaled = static_cast<unsigned __int128>(empty) * trackScale / movieScale;
        if (scaled > static_cast<unsigned __int128>(kLargestTime))
            return std::nullopt;
        return static_cast<std::int64_t>(scaled) - mediaTime;
    }
    return c.ok() ? std::optional<std::int64_t>(0) : std::nullopt;
}

Index readIndex(std::span<const std::uint8_t> moov)
{
    Index index;
    const std::vector<Child> boxes = children(moov);
    const Child* mvhd = find(boxes, "mvhd");
    const std::uint32_t movieScale = mvhd ? timescaleOf(mvhd->body) : 0;
    const Child* mvex = find(boxes, "mvex");
    index.fragmented = mvex != nullptr;
    if (movieScale == 0)
        return index;
    for (const Child& trak : boxes) {
        if (trak.type != "trak")
            continue;
        const std::vector<Child> parts = children(trak.body);
        const Child* tkhd = find(parts, "tkhd");
        const Child* mdia = find(parts, "mdia");
        if (!tkhd || !mdia)
            continue;
        const std::vector<Child> media = children(mdia->body);
        const Child* mdhd = find(media, "mdhd");
        const Child* hdlr = find(media, "hdlr");
        if (!mdhd || !hdlr || hdlr->body.size() < 12 || std::memcmp(hdlr->body.data() + 8, "vide", 4) != 0)
            continue;
        Track track;
        Cursor header(tkhd->body);
        const bool wide = header.read(1) == 1;
        header.skip(3 + (wide ? 16 : 8));
        track.id = static_cast<std::uint32_t>(header.read(4));
        track.timescale = timescaleOf(mdhd->body);
        const auto shift = editShift(find(parts, "edts"), movieScale, track.timescale);
        if (!header.ok() || track.timescale == 0 || !shift)
            continue;
        track.shift = *shift;
        if (mvex) {
            for (const Child& trex : children(mvex->body)) {
                Cursor c(trex.body);
                c.skip(4);
                if (trex.type != "trex" || c.read(4) != track.id)
                    continue;
                c.skip(4);
                track.defaultDuration = static_cast<std::uint32_t>(c.read(4));
                track.defaultSize = static_cast<std::uint32_t>(c.read(4));
            }
        }
        index.video = track;
        break;
    }
    return index;
}

// The frames of one fragment so far: its decode times continue where the last one ended.
struct Timeline {
    std::int64_t nextDecode = 0;
    std::uint64_t frames = 0;
    std::optional<std::int64_t> end; // movie time in track units
    std::int64_t firstShown = 0;     // of the first frame
    std::int64_t lastShown = 0;      // of the frame that ends last
    std::int64_t lastDuration = 0;
};

// What a track fragment's header sets for its runs.
struct FragmentDefaults {
    std::uint64_t base;
    std::uint32_t duration;
    std::uint32_t size;
};

// The rest of a tfhd after its flags and track id; nullopt when it is cut short.
std::optional<FragmentDefaults> readFragmentDefaults(Cursor& h, std::uint64_t flags, std::uint64_t moofOffset,
                                                     const Track& track)
{
    FragmentDefaults defaults{moofOffset, track.defaultDuration, track.defaultSize};
    if (flags & 0x01)
        defaults.base = h.read(8);
    if (flags & 0x02)
        h.skip(4);
    if (flags & 0x08)
        defaults.duration = static_cast<std::uint32_t>(h.read(4));
    if (flags & 0x10)
        defaults.size = static_cast<std::uint32_t>(h.read(4));
    return h.ok() ? std::optional(defaults) : std::nullopt;
}

// A tfdt restarts the decode times; false when it is not sound.
bool readDecodeTime(const Child* tfdt, Timeline& next)
{
    if (!tfdt)
        return true;
    Cursor t(tfdt->body);
    const bool wide = t.read(1) == 1;
    t.skip(3);
    const std::uint64_t decode = t.read(wide ? 8 : 4);
    if (!t.ok() || decode > static_cast<std::uint64_t>(kLargestTime))
        return false;
    next.nextDecode = static_cast<std::int64_t>(decode);
    return true;
}

// Adds one sample, shown `offset` after its decode time, to `next`; false when a time falls
// out of range.
bool addSample(Timeline& next, std::int64_t offset, std::uint64_t duration, const Track& track)
{
    const std::int64_t shown = next.nextDecode + offset + track.shift;
    const std::int64_t until = shown + static_cast<std::int64_t>(duration);
    if (shown < -kLargestTime || until > kLargestTime)
        return false;
    if (next.frames == 0)
        next.firstShown = shown;
    if (!next.end || until >= *next.end) {
        next.end = until;
        next.lastShown = shown;
        next.lastDuration = static_cast<std::int64_t>(duration);
    }
    next.nextDecode += static_cast<std::int64_t>(duration);
    if (next.nextDecode > kLargestTime)
        return false;
    ++next.frames;
    return true;
}

// The mdat bytes a fragment's samples must lie in.
struct DataRange {
    std::uint64_t start;
    std::uint64_t end;
};

// Adds the samples of one trun to `next`; `position` is where the next sample's bytes start.
// False when the run is not sound.
bool readRun(std::span<const std::uint8_t> trun, const FragmentDefaults& defaults, DataRange data,
             const Track& track, std::uint64_t& position, Timeline& next)
{
    Cursor r(trun);
    const bool signedOffsets = r.read(1) == 1;
    const std::uint64_t runFlags = r.read(3);
    const std::uint64_t count = r.read(4);
    if (runFlags & 0x01) {
        const auto offset = static_cast<std::int32_t>(r.read(4));
        if (offset < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset)) > defaults.base)
            return false;
        position = defaults.base + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
    }
    if (runFlags & 0x04)
        r.skip(4);
    const std::size_t entryBytes = 4 * ((runFlags & 0x100 ? 1 : 0) + (runFlags & 0x200 ? 1 : 0) +
                                        (runFlags & 0x400 ? 1 : 0) + (runFlags & 0x800 ? 1 : 0));
    // Every sample takes at least one byte of the mdat, which bounds the count.
    if (!r.ok() || count > data.end - data.start || (entryBytes > 0 && count > r.left() / entryBytes))
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t duration = runFlags & 0x100 ? r.read(4) : defaults.duration;
        const std::uint64_t size = runFlags & 0x200 ? r.read(4) : defaults.size;
        if (runFlags & 0x400)
            r.skip(4);
        std::int64_t offset = 0;
        if (runFlags & 0x800) {
            const std::uint64_t raw = r.read(4);
            offset = signedOffsets ? static_cast<std::int32_t>(raw) : static_cast<std::int64_t>(raw);
        }
        if (!r.ok() || size == 0 || position < data.start || position > data.end || size > data.end - position)
            return false;
        position += size;
        if (!addSample(next, offset, duration, track))
            return false;
    }
    return true;
}

// Adds the fragment's samples of the video track to `timeline`; false (and `timeline` as it
// was) when the fragment is not whole or not sound: its samples outside its mdat, an empty
// sample, a time out of range.
bool readFragment(std::span<const std::uint8_t> moof, std::uint64_t moofOffset, std::uint64_t dataStart,
                  std::uint64_t dataEnd, const Track& track, Timeline& timeline)
{
    Timeline next = timeline;
    for (const Child& traf : children(moof)) {
        if (traf.type != "traf")
            continue;
        const std::vector<Child> parts = children(traf.body);
        const Child* tfhd = find(parts, "tfhd");
        if (!tfhd)
            return false;
        Cursor h(tfhd->body);
        const std::uint64_t flags = h.read(4) & 0xFFFFFF;
        if (h.read(4) != track.id)
            continue;
        const std::optional<FragmentDefaults> defaults = readFragmentDefaults(h, flags, moofOffset, track);
        if (!defaults || !readDecodeTime(find(parts, "tfdt"), next))
            return false;
        std::uint64_t position = defaults->base;
        for (const Child& trun : parts)
            if (trun.type == "trun" && !readRun(trun.body, *defaults, {dataStart, dataEnd}, track, position, next))
                return false;
    }
    if (next.frames == timeline.frames)
        return false;
    timeline = next;
    return true;
}

struct TopBox {
    char type[4];
    std::uint64_t offset;
    std::uint64_t header;
    std::uint64_t size;

    std::string_view name() const { return {type, 4}; }
    std::uint64_t end() const { return offset + size; }
};

// The top-level box at `at` when it lies whole within the file.
std::optional<TopBox> topBoxAt(const ReadAt& read, std::uint64_t at, std::uint64_t fileSize)
{
    if (fileSize - at < 8)
        return std::nullopt;
    std::uint8_t bytes[16];
    if (read(at, std::span(bytes, 8)) != 8)
        return std::nullopt;
    TopBox box{};
    std::memcpy(box.type, bytes + 4, 4);
    box.offset = at;
    box.header = 8;
    box.size = Cursor(std::span<const std::uint8_t>(bytes, 4)).read(4);
    if (box.size == 1) {
        if (fileSize - at < 16 || read(at + 8, std::span(bytes + 8, 8)) != 8)
            return std::nullopt;
        box.size = Cursor(std::span<const std::uint8_t>(bytes + 8, 8)).read(8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = fileSize - at;
    }
    if (box.size < box.header || box.size > fileSize - at)
        return std::nullopt;
    return box;
}

std::optional<std::vector<std::uint8_t>> bodyOf(const ReadAt& read, const TopBox& box)
{
    const std::uint64_t length = box.size - box.header;
    if (length > kLargestReadBox)
        return std::nullopt;
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    if (read(box.offset + box.header, body) != body.size())
        return std::nullopt;
    return body;
}

struct Hold {
    std::int64_t end = 0;
    std::uint64_t frames = 0;
};

// What a hold note says, when `box` is one.
std::optional<Hold> holdNoteAt(const ReadAt& read, const TopBox& box)
{
    if (box.name() != "uuid" || box.header != 8 || box.size != kHoldNoteSize)
        return std::nullopt;
    std::array<std::uint8_t, kHoldNoteSize - 8> body{};
    if (read(box.offset + 8, body) != body.size() || !std::equal(kHoldNoteType.begin(), kHoldNoteType.end(), body.begin()))
        return std::nullopt;
    Cursor c(std::span<const std::uint8_t>(body).subspan(16));
    if (c.read(4) != 0)
        return std::nullopt;
    const std::uint64_t end = c.read(8);
    const std::uint64_t frames = c.read(8);
    if (end == 0 || end > std::uint64_t(kLargestTime) || frames == 0)
        return std::nullopt;
    return Hold{std::int64_t(end), frames};
}

// Where the fragments' video ends, in track units. A last frame of one tick or less (a drain
// wrote it before its successor was known) lasts the average frame so far, or a 30th of a second.
std::int64_t endOf(const Timeline& timeline, std::uint32_t timescale)
{
    if (timeline.lastDuration > 1)
        return *timeline.end;
    const std::int64_t shown = timeline.lastShown - timeline.firstShown;
    const std::int64_t end = timeline.lastShown + (timeline.frames > 1 && shown > 0
                                                       ? shown / static_cast<std::int64_t>(timeline.frames - 1)
                                                       : static_cast<std::int64_t>(timescale / 30));
    return end <= timeline.lastShown ? timeline.lastShown + 1 : end;
}

// The end of a fragmented file's video and the frames the sender sent: a last picture whose
// length was not known yet lasts until the hold noted after it, at most 30 s.
void settleEnd(RecoverableVideo& found, const Timeline& timeline, const Hold& held, std::uint32_t timescale)
{
    std::int64_t end = endOf(timeline, timescale);
    if (timeline.lastDuration <= 1 && held.end > timeline.lastShown)
        end = std::min<std::int64_t>(held.end, timeline.lastShown + kLongestNotedHoldSeconds * std::int64_t(timescale));
    found.end = MediaTime{end, timescale};
    // Every frame the sender sent has a µs timestamp of its own before the end.
    const auto endMicros = static_cast<__int128>(end) * 1'000'000 / timescale;
    found.frames = held.frames > 0 && held.frames <= endMicros + 1 ? held.frames : timeline.frames;
}

} // namespace

std::array<std::uint8_t, kHoldNoteSize> holdNote(std::uint64_t endTicks, std::uint64_t frames)
{
    std::array<std::uint8_t, kHoldNoteSize> note{};
    note[3] = kHoldNoteSize;
    std::memcpy(note.data() + 4, "uuid", 4);
    std::copy(kHoldNoteType.begin(), kHoldNoteType.end(), note.begin() + 8);
    for (int i = 0; i < 8; ++i) {
        note[28 + std::size_t(i)] = std::uint8_t(endTicks >> (56 - 8 * i));
        note[36 + std::size_t(i)] = std::uint8_t(frames >> (56 - 8 * i));
    }
    return note;
}

std::optional<RecoverableVideo> recoverableVideo(const ReadAt& read, std::uint64_t size)
{
    const auto ftyp = topBoxAt(read, 0, size);
    if (!ftyp || ftyp->name() != "ftyp")
        return std::nullopt;

    std::optional<Index> index;
    RecoverableVideo found;
    Timeline timeline;
    Hold held; // noted after the last whole fragment; none when `frames` is 0
    std::uint64_t at = ftyp->end();
    while (auto box = topBoxAt(read, at, size)) {
        if (box->name() == "moov") {
            if (index)
                break;
            // A finished file's index may be large; only whether it is fragmented matters.
            if (box->size - box->header > kLargestReadBox) {
                index = Index{};
            } else {
                const auto body = bodyOf(read, *box);
                if (!body)
                    break;
                index = readIndex(*body);
            }
            at = box->end();
            found.wholeBytes = at;
            continue;
        }
        if (box->name() == "moof" && index && index->fragmented && index->video) {
            const auto mdat = topBoxAt(read, box->end(), size);
            if (!mdat || mdat->name() != "mdat")
                break;
            const auto moof = bodyOf(read, *box);
            if (!moof || !readFragment(*moof, box->offset, mdat->offset + mdat->header, mdat->end(), *index->video,
                                       timeline))
                break;
            at = mdat->end();
            found.wholeBytes = at;
            held = {};
            continue;
        }
        if (index && index->fragmented && timeline.frames > 0)
            if (auto note = holdNoteAt(read, *box))
                held = *note;
        at = box->end();
        if (index && !index->fragmented)
            found.wholeBytes = at;
    }
    if (!index)
        return std::nullopt;
    if (!index->fragmented) {
        found.finished = true;
        return found;
    }
    if (!index->video || timeline.frames == 0 || !timeline.end || *timeline.end <= 0)
        return std::nullopt;
    settleEnd(found, timeline, held, index->video->timescale);
    return found;
}

std::optional<RecoverableVideo> recoverableVideo(const std::filesystem::path& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid())
        return std::nullopt;
    const int fd = file.get();
    struct stat info {};
    std::optional<RecoverableVideo> found;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const ReadAt read = [fd](std::uint64_t offset, std::span<std::uint8_t> into) {
            return readFullyAt(fd, into.data(), into.size(), offset);
        };
        found = recoverableVideo(read, static_cast<std::uint64_t>(info.st_size));
    }
    return found;
}

} // namespace media
