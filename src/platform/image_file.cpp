// An image written beside its name and renamed into place; the temporary
// files being written, which a signal removes.
#include "platform/image_file.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/file_names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// ---- The temporary files being written ----
//
// One slot per file that may be written at once. A signal handler may run on
// any thread at any moment, while the other threads go on, so a slot's name
// is only changed while the slot is free, and the handler only reads a name
// once it has claimed the slot from `armed`. Two steps must not be split by
// the handler: creating the file (it would be made after the handler looked,
// and left) and renaming a set into place (half of it would be removed).
// Their thread holds the ending signals, so the handler runs elsewhere, and
// marks the slot `busy`; the handler waits for a busy slot to be armed or
// free again. A thread that finds its slot claimed leaves the name alone and
// waits for the end.
enum SlotState : int { free_slot, busy, armed, claimed };
struct Slot {
    std::atomic<int> state{free_slot};
    std::string name;
};
Slot first_slot;
Slot* slots = &first_slot;
// Working files beside an image (a mosaic's spooled rows, and a GeoTIFF's
// tiles made of them), made and removed last in, first out.
constexpr int most_working_files = 2;
Slot working_slots[most_working_files];
int working_files = 0; // of working_slots, those in use: by the run's own thread alone
int slot_count = 1;
std::atomic<bool> ending{false};
// Counted before the set's slots are freed, so a handler that has waited for
// them counts the set.
std::atomic<std::size_t> sets_placed{0};

// From armed to free, or, found claimed, the end.
void disarm(int slot)
{
    int expected = armed;
    if (!slots[slot].state.compare_exchange_strong(expected, free_slot))
        wait_for_the_end();
}

// Six characters that make a temporary name unlikely to be in use (creating
// it would fail, and the next one is tried).
std::string random_suffix()
{
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = counter.fetch_add(1) * 0x9E3779B97F4A7C15u ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      reinterpret_cast<std::uintptr_t>(&x);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i, x /= 36)
        suffix += letters[x % 36];
    return suffix;
}

} // namespace

void reserve_unfinished_slots(int count)
{
    if (count > slot_count)
        slots = new Slot[static_cast<std::size_t>(count)]; // kept until exit: a handler may read it
    slot_count = std::max(count, slot_count);
}

void remove_unfinished_files()
{
    // Set before any slot is read: a thread that marks a slot busy after
    // this reads it and creates nothing (the two are sequentially consistent,
    // so one of them sees the other).
    ending = true;
    for (int i = 0; i < slot_count; ++i) {
        int state;
        while ((state = slots[i].state.load()) == busy) {
            // Its thread, signals held, is between two steps no signal may split.
        }
        int expected = armed;
        if (state == armed && slots[i].state.compare_exchange_strong(expected, claimed))
            remove_file_now(slots[i].name.c_str());
    }
    for (Slot& working : working_slots) {
        while (working.state.load() == busy) {
        }
        int expected = armed;
        if (working.state.compare_exchange_strong(expected, claimed))
            remove_file_now(working.name.c_str());
    }
}

bool create_working_file(const std::string& name, const std::function<bool()>& create)
{
    if (working_files == most_working_files)
        return false;
    clean_up_on_ending_signal(remove_unfinished_files);
    Slot& working = working_slots[working_files];
    // Busy while it is created, armed once it exists, as an image's
    // temporary file is.
    hold_ending_signals();
    working.name = name;
    working.state = busy;
    if (ending) {
        working.state = free_slot;
        release_ending_signals();
        wait_for_the_end();
    }
    const bool made = create();
    working.state = made ? armed : free_slot;
    release_ending_signals();
    if (made)
        ++working_files;
    return made;
}

void remove_working_file(const std::string& name)
{
    if (working_files == 0 || working_slots[working_files - 1].name != name)
        return; // never made
    Slot& working = working_slots[--working_files];
    remove_file_now(working.name.c_str());
    int expected = armed;
    if (!working.state.compare_exchange_strong(expected, free_slot))
        wait_for_the_end(); // claimed: a signal is ending the program
}

bool program_is_ending()
{
    return ending;
}

std::size_t sets_in_place()
{
    return sets_placed;
}

// ---- The file a name stands for ----

std::string link_target(const std::string& name)
{
    fs::path p = path_of(name);
    // As many links as the system itself follows before giving up.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code not_a_link;
        if (!fs::is_symlink(p, not_a_link))
            break;
        fs::path to = fs::read_symlink(p, not_a_link);
        if (not_a_link)
            break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return name_of(p);
}

// ---- The image's bytes ----

// Whole blocks to the descriptor; the first error is kept and every later
// write refused, so the stream goes bad and the image is not committed.
struct ImageFile::Sink : std::streambuf {
    Sink(int descriptor, char* block, std::size_t size) : descriptor(descriptor), block(block), size(size)
    {
        setp(block, block + size);
    }

    int overflow(int c) override
    {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    // The block is filled before it goes out, so the file is written in
    // whole blocks; what remains of a large piece goes out as it is.
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::size_t count = static_cast<std::size_t>(n);
        if (count == 0)
            return 0;
        const std::size_t room = static_cast<std::size_t>(epptr() - pptr());
        if (count > room) {
            std::memcpy(pptr(), s, room);
            pbump(static_cast<int>(room));
            s += room;
            count -= room;
            if (!drain())
                return 0;
            if (count >= size) {
                if (!write_all(descriptor, s, count)) {
                    error = errno ? errno : EIO;
                    return 0;
                }
                wrote(s, count);
                return n;
            }
        }
        std::memcpy(pptr(), s, count);
        pbump(static_cast<int>(count));
        return n;
    }

    int sync() override { return drain() ? 0 : -1; }

    bool drain()
    {
        if (error)
            return false;
        const std::size_t used = static_cast<std::size_t>(pptr() - pbase());
        if (used > 0 && !write_all(descriptor, pbase(), used)) {
            error = errno ? errno : EIO;
            return false;
        }
        wrote(pbase(), used);
        setp(block, block + size);
        return true;
    }

    // The disk given each 2 MiB as they are written, so that the flush
    // before the rename waits for the last of them only (the README's speed
    // section has the figures).
    void wrote(const char* bytes, std::size_t count)
    {
        if (watch && count > 0)
            watch(bytes, count);
        constexpr std::uint64_t write_back_bytes = std::uint64_t{1} << 21;
        written += count;
        if (write_back_early && written - started >= write_back_bytes) {
            start_write_back(descriptor, started, written - started);
            started = written;
        }
    }

    int descriptor;
    char* block;
    std::size_t size;
    int error = 0;
    bool write_back_early = true;
    std::function<void(const char*, std::size_t)> watch;
    std::uint64_t written = 0, started = 0; // bytes written; the write-back started for those before `started`
};

void ImageFile::write_back_as_written(bool on)
{
    if (sink)
        sink->write_back_early = on;
}

void ImageFile::watch_bytes(std::function<void(const char*, std::size_t)> watch)
{
    if (sink)
        sink->watch = std::move(watch);
}

ImageFile::ImageFile(int slot) : slot(slot) {}

ImageFile::~ImageFile()
{
    abandon();
}

std::string hidden_name_of(const std::string& name, const std::string& suffix, std::size_t more)
{
    std::string hidden = "."; // appended: g++ 12 warns wrongly about a literal + a temporary string
    hidden += name;
    // Within the 255 bytes a name may have (UTF-16 units on Windows, never
    // more than its UTF-8 bytes): a name near that length keeps only its
    // start, cut between characters, so that the image can be written under
    // any name the system takes.
    constexpr std::size_t longest_name = 255;
    const std::size_t added = suffix.size() + more;
    if (hidden.size() + added > longest_name) {
        hidden.resize(longest_name - std::min(added, longest_name - 1));
        while (hidden.size() > 1 && (static_cast<unsigned char>(hidden.back()) & 0xC0) == 0x80)
            hidden.pop_back(); // a character's continuation bytes
        if (hidden.size() > 1 && static_cast<unsigned char>(hidden.back()) >= 0xC0)
            hidden.pop_back(); // and the byte that began it
    }
    return hidden + suffix;
}

std::string working_name_beside(const std::string& image, const std::string& suffix)
{
    const fs::path target = path_of(image);
    return name_of(target.parent_path() / path_of(hidden_name_of(name_of(target.filename()), suffix, 0)));
}

bool ImageFile::open(const std::string& name, char* buffer, std::size_t size, std::string& why, bool through_links)
{
    abandon();
    // A slot past those reserved would be another file's, or no memory of
    // the list's at all.
    if (slot < 0 || slot >= slot_count) {
        why = "more files written at once than were reserved";
        return false;
    }
    std::error_code no_link;
    const bool replaces_a_link = !through_links && fs::is_symlink(path_of(name), no_link);
    target_name = through_links ? link_target(name) : name;
    std::string like; // an existing image's permission bits are kept
    FileIdentity identity;
    bool regular = false;
    if (!replaces_a_link && identify_file(target_name, identity, regular)) {
        if (!may_write(target_name)) {
            why = std::strerror(EACCES);
            return false;
        }
        if (regular)
            like = target_name;
    }
    const fs::path target = path_of(target_name);
    const std::string hidden = hidden_name_of(name_of(target.filename()), ".quorvel-", 6);
    // The platform's signal handlers remove what is unfinished: registered
    // before the first file exists.
    clean_up_on_ending_signal(remove_unfinished_files);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_name = name_of(target.parent_path() / path_of(hidden + random_suffix()));
        // Busy while it is created, armed once it exists: a signal from here
        // on removes it, and none comes between the two.
        hold_ending_signals();
        slots[slot].name = temporary_name;
        slots[slot].state = busy;
        if (ending) { // the handler has looked, or is looking, at the slots
            slots[slot].state = free_slot;
            release_ending_signals();
            wait_for_the_end();
        }
        errno = 0;
        const int descriptor = create_new_file(temporary_name, like);
        const int cause = errno;
        slots[slot].state = descriptor >= 0 ? armed : free_slot;
        release_ending_signals();
        if (descriptor >= 0) {
            sink = std::make_unique<Sink>(descriptor, buffer, size);
            finished = false;
            return true;
        }
        if (cause != EEXIST) {
            why = std::strerror(cause ? cause : EIO);
            return false;
        }
    }
    why = "no temporary name beside it is free";
    return false;
}

bool ImageFile::is_open() const
{
    return sink != nullptr;
}

std::streambuf* ImageFile::bytes()
{
    return sink.get();
}

bool ImageFile::finish(OnDisk when)
{
    if (!sink)
        return finished;
    bool written = sink->drain();
    int cause = sink->error;
    const int descriptor = sink->descriptor;
    sink.reset();
    if (written) {
        errno = 0;
        written = finish_file(descriptor, when);
        cause = errno;
    } else {
        close_file(descriptor);
    }
    finished = written;
    if (!written) {
        remove_file_now(temporary_name.c_str());
        disarm(slot);
    }
    errno = written ? 0 : (cause ? cause : EIO);
    return written;
}

bool ImageFile::commit()
{
    ImageFile* self = this;
    std::size_t failed = 0;
    return commit_together(&self, 1, failed);
}

void ImageFile::abandon()
{
    if (sink) {
        close_file(sink->descriptor);
        sink.reset();
    } else if (!finished) {
        return;
    }
    finished = false;
    remove_file_now(temporary_name.c_str());
    disarm(slot);
}

bool commit_together(ImageFile* const* files, std::size_t count, std::size_t& failed,
                     const std::vector<std::string>& stale)
{
    auto abandon_all = [&](int cause) {
        for (std::size_t i = 0; i < count; ++i)
            files[i]->abandon();
        errno = cause ? cause : EIO;
        return false;
    };
    for (std::size_t i = 0; i < count; ++i)
        if (!files[i]->finish()) {
            failed = i;
            return abandon_all(errno);
        }
    // Every slot of the set from armed to busy, in the order the handler
    // takes them; one found claimed: the handler is removing the set, and
    // the program ends.
    hold_ending_signals();
    for (std::size_t i = 0; i < count; ++i) {
        int expected = armed;
        if (!slots[files[i]->slot].state.compare_exchange_strong(expected, busy)) {
            for (std::size_t j = 0; j < i; ++j)
                slots[files[j]->slot].state = armed;
            release_ending_signals();
            wait_for_the_end();
        }
    }
    // The sidecars first, the image last.
    int cause = 0;
    std::size_t renamed = count;
    while (renamed > 0 && cause == 0) {
        ImageFile& f = *files[renamed - 1];
        errno = 0;
        if (replace_file(f.temporary_name, f.target_name))
            --renamed;
        else
            cause = errno ? errno : EIO;
    }
    // An old image's sidecars go once the new image is in place: a rename
    // that fails leaves the old image with its own, and a kill between
    // leaves beside the new image an old sidecar, which a resumed run sees.
    if (cause == 0) {
        for (const std::string& name : stale)
            remove_file_now(name.c_str());
        ++sets_placed;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i < renamed)
            remove_file_now(files[i]->temporary_name.c_str());
        files[i]->finished = false;
        slots[files[i]->slot].state = free_slot;
    }
    release_ending_signals();
    if (cause != 0) {
        failed = renamed - 1;
        errno = cause;
        return false;
    }
    errno = 0;
    return true;
}

std::string write_failure(const std::string& name, const ImageFile& file, int cause, const char* what)
{
    std::string message = name + ": writing " + what + " failed";
    if (cause != 0)
        message += std::string(" (") + std::strerror(cause) + ")";
    if (file.target().empty())
        return message; // written in place (a FIFO, a device): nothing to remove
    std::error_code no_link;
    if (file.target() != name && fs::is_symlink(path_of(name), no_link))
        return message + "; the incomplete file " + name_of(fs::weakly_canonical(fs::absolute(path_of(file.target())), no_link)) +
               " it links to was removed, the link kept";
    return message + "; the incomplete file was removed";
}
