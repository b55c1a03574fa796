// Times whole conversions as a user runs them (answers piped in, the image
// written to a file) against the I/O floor of the same run: reading the input
// module (cat) and writing an output of the image's size (head -c from
// /dev/zero), or, for a run that puts its image on the disk as the program
// does, writing it so (see --write); and against the design floor, that
// durable I/O floor plus a process that touches as much fresh memory as the
// three grids (12 bytes a cell, offered for huge pages). Each run is held to
// a floor that does the I/O it does: neither more (a flush the run does
// not make) nor less. Inputs come from the fixture builder: the real-size case
// (472 x 339) and the largest the layout allows (32,767 x 499), both with an
// 'R' leader followed by leaderless records. Then the throughput of a batch
// of 200 real-size transfers on the command line against one process per
// transfer (see make_batch). Every target line ends in "held" or "missed";
// with --check a missed target makes the exit status 1.
//
//   bench_whole_program [--check] QUORVEL [RUNS]
//   bench_whole_program --touch BYTES      (the design floor's memory child)
//   bench_whole_program --write BYTES FILE (the durable write floor's child)
//   bench_whole_program --inputs DIR       (writes its cases' transfers there)
#include "raster/transverse_mercator.h"
#include "sdts_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Sample {
    double seconds;
    long max_rss_kib;
};

// In a child: becomes the program of argv.
[[noreturn]] void exec(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Runs argv with the given standard input and output, timing it by the wall
// clock; the peak resident memory comes from the child's rusage.
Sample run(const std::vector<std::string>& argv, const std::string& in, const std::string& out, int expected_status)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0)
            _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        // Nothing on the bench's own output but its report: the start-up
        // probe's message about the end of its input goes nowhere.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        exec(argv);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
        std::fprintf(stderr, "bench: %s ended with wait status %d\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    double seconds;
    long max_rss_kib;
};

// A warm-up (but in a quick run of one), then `runs` timed runs; the median
// time and the largest peak. The file a run creates is removed before each
// run, so that every run writes a new file, as a user converting a folder
// does; the last run's stays.
Figures measure(int runs, const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                const fs::path& created, int expected_status = 0)
{
    if (runs > 1) {
        fs::remove_all(created);
        run(argv, in, out, expected_status);
    }
    std::vector<double> times;
    long rss = 0;
    for (int r = 0; r < runs; ++r) {
        fs::remove_all(created);
        Sample s = run(argv, in, out, expected_status);
        times.push_back(s.seconds);
        rss = std::max(rss, s.max_rss_kib);
    }
    return {median(times), rss};
}

// A command to measure: its arguments, standard input and output, and the
// file it creates (removed before each run).
struct Command {
    std::vector<std::string> argv;
    fs::path created;
    std::string in = "/dev/null", out = "/dev/null";
    int expected_status = 0;
};

// Several commands measured in turn, run by run (after a warm-up of each),
// so that the machine's drift during the measurement falls on all of them
// alike: their ratios are targets. Each one's median time and largest peak.
std::vector<Figures> measure_in_turn(int runs, const std::vector<Command>& commands)
{
    if (runs > 1)
        for (const Command& c : commands) {
            fs::remove_all(c.created);
            run(c.argv, c.in, c.out, c.expected_status);
        }
    std::vector<std::vector<double>> times(commands.size());
    std::vector<long> rss(commands.size(), 0);
    for (int r = 0; r < runs; ++r)
        for (std::size_t k = 0; k < commands.size(); ++k) {
            const Command& c = commands[k];
            fs::remove_all(c.created);
            Sample s = run(c.argv, c.in, c.out, c.expected_status);
            times[k].push_back(s.seconds);
            rss[k] = std::max(rss[k], s.max_rss_kib);
        }
    std::vector<Figures> figures;
    for (std::size_t k = 0; k < commands.size(); ++k)
        figures.push_back({median(times[k]), rss[k]});
    return figures;
}

void write_file(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Written by a child process: a child's peak resident memory includes what
// it inherits at fork, so the bench itself must stay small.
void write_inputs(const fs::path& ldef, const fs::path& cel0, int rows, int cols)
{
    pid_t pid = fork();
    if (pid == 0) {
        write_file(ldef, sdts::layer_definition(rows, cols));
        sdts::Rows grid = sdts::make_rows(rows, cols, [](int i, int j) {
            return (i * 7 + j) % 97 == 0 ? -32767 : 200 + (i * 3 + j * 5) % 1400;
        });
        write_file(cel0, sdts::cell_values(grid, sdts::Layout::leader_once));
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: cannot write the inputs in %s\n", ldef.parent_path().c_str());
        std::exit(1);
    }
}

// `write` run by a child process (whose peak memory is its own, not the
// bench's), into `folder`; the bench ends, saying `what`, if it fails.
template <class Write> void written_by_a_child(const char* what, const fs::path& folder, Write write)
{
    pid_t pid = fork();
    if (pid == 0) {
        fs::create_directories(folder);
        write();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: cannot write %s in %s\n", what, folder.c_str());
        std::exit(1);
    }
}

// Smooth ground of float samples, as a 10 m quadrangle holds it (1,391 by
// 1,087 cells, BFP32 in metres, 4-digit field lengths), into `folder`.
void write_float_inputs(const fs::path& folder)
{
    written_by_a_child("the float inputs", folder, [&] {
        const int rows = 1391, cols = 1087;
        sdts::FloatRows grid(rows, std::vector<float>(cols));
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                grid[i][j] = static_cast<float>(900 + 120 * std::sin(i / 173.0) * std::cos(j / 211.0) + 0.021 * i +
                                                0.013 * j + 3 * std::sin((i + 2 * j) / 37.0));
        sdts::CellForm form;
        form.field_length_size = 4;
        write_file(folder / "0002ldef.ddf", sdts::layer_definition(rows, cols));
        write_file(folder / "0002cel0.ddf", sdts::float_cell_values(grid, form));
        write_file(folder / "0002ddsh.ddf", sdts::schema("BFP32", "METERS"));
    });
}

// A ramp with noise as large as the layout allows (32,767 by 499 whole
// metres, 1 % void): 150 + (7 row + 3 column + u) mod 3751, u uniform in 0
// to 4, from a generator the standard fixes, so the same grid on any
// machine. Unlike the largest case's heights, whose rows repeat and deflate
// unusually well, noise leaves deflate little to find but what the row
// filters leave, as real ground does. Into `folder`.
void write_ramp_inputs(const fs::path& folder)
{
    written_by_a_child("the ramp's inputs", folder, [&] {
        const int rows = 32767, cols = 499;
        std::mt19937 random(38);
        const sdts::Rows grid = sdts::make_rows(rows, cols, [&](int i, int j) {
            const int u = static_cast<int>(random() % 5);
            return random() % 100 == 0 ? -32767 : 150 + (7 * i + 3 * j + u) % 3751;
        });
        write_file(folder / "0003ldef.ddf", sdts::layer_definition(rows, cols));
        write_file(folder / "0003cel0.ddf", sdts::cell_values(grid, sdts::Layout::leader_once));
    });
}

// A 7.5-minute quadrangle of 30 m posts from (south, west) in UTM `zone`,
// NAD27 or NAD83, as USGS lays one out: its grid the UTM rectangle of its
// geographic outline, its posts on whole multiples of 30 m, void (-32767)
// outside the outline; the heights one smooth surface of the posts'
// latitude and longitude, so that neighbours agree where they meet. Its
// modules named p + "ldef.ddf" and so on, in `folder`.
void forge_quadrangle(const fs::path& folder, const std::string& p, double south, double west, int zone, bool nad83)
{
    const TransverseMercator tm(nad83 ? Ellipsoid{6378137, 298.257222101} : Ellipsoid{6378206.4, 294.978698213898},
                                zone);
    double e_min = 1e300, e_max = -1e300, n_min = 1e300, n_max = -1e300;
    for (double lat : {south, south + 0.125})
        for (double lon : {west, west + 0.125}) {
            const auto en = tm.forward(lat, lon);
            e_min = std::min(e_min, en[0]);
            e_max = std::max(e_max, en[0]);
            n_min = std::min(n_min, en[1]);
            n_max = std::max(n_max, en[1]);
        }
    const double e0 = std::ceil(e_min / 30) * 30, n0 = std::floor(n_max / 30) * 30;
    const int cols = static_cast<int>((std::floor(e_max / 30) * 30 - e0) / 30) + 1;
    const int rows = static_cast<int>((n0 - std::ceil(n_min / 30) * 30) / 30) + 1;
    sdts::Rows grid(static_cast<std::size_t>(rows), std::vector<int16_t>(static_cast<std::size_t>(cols)));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const double e = e0 + 30.0 * j, n = n0 - 30.0 * i;
            const auto ll = tm.inverse(e, n);
            const bool inside = ll[0] >= south && ll[0] <= south + 0.125 && ll[1] >= west &&
                                ll[1] <= west + 0.125;
            grid[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
                inside ? static_cast<int16_t>(400 + 250 * std::sin(ll[1] * 60) * std::cos(ll[0] * 45) +
                                              40 * (ll[1] + 86) + 60 * std::sin((ll[0] + ll[1]) * 200))
                       : -32767;
        }
    fs::create_directories(folder);
    write_file(folder / (p + "ldef.ddf"), sdts::layer_definition(rows, cols));
    write_file(folder / (p + "cel0.ddf"), sdts::cell_values(grid, sdts::Layout::leader_once, 4));
    write_file(folder / (p + "iref.ddf"), sdts::internal_reference(30));
    write_file(folder / (p + "xref.ddf"),
               sdts::external_reference("UTM", nad83 ? "NAX" : "NAS", std::to_string(zone)));
    write_file(folder / (p + "rsdf.ddf"), sdts::raster_definition(rows, cols, e0, n0));
}

// An 8 x 8 block of 7.5-minute quadrangles of 30 m posts, NAD27 / UTM zone
// 16, from 44° N, 87.5° W, as USGS lays them out: each grid covers the UTM
// rectangle of its geographic outline, its posts on whole multiples of 30 m,
// void (-32767) outside the outline; the heights one smooth surface of the
// posts' latitude and longitude, so that neighbours agree where they meet. Written by a child
// process, its quadrangles on every processor; the folders' names, in
// order, into `folders`.
// With `mixed`, the block lies across the boundary of zones 16 and 17
// (from 84.875° W), the quadrangles east of 84° W in zone 17 and its fourth
// column in NAD83 (on GRS 80): transfers the mosaic resamples.
std::vector<std::string> write_quadrangles(const fs::path& dir, int side, bool mixed = false)
{
    std::vector<std::string> folders;
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b)
        {
            std::string name = "q";
            name += std::to_string(side <= 10 ? 100 + 10 * a + b : 10000 + 100 * a + b); // unique past 10 a side
            folders.push_back((dir / name).string());
        }
    pid_t pid = fork();
    if (pid == 0) {
        std::atomic<int> next{0};
        auto work = [&] {
            for (int q; (q = next.fetch_add(1)) < side * side;) {
                const double south = 44 + 0.125 * (q / side), west = (mixed ? -84.875 : -87.5) + 0.125 * (q % side);
                const bool nad83 = mixed && q % side == 3;
                const int zone = mixed && west >= -84 ? 17 : 16;
                std::string p = "q";
                p += std::to_string(q);
                forge_quadrangle(folders[static_cast<std::size_t>(q)], p, south, west, zone, nad83);
            }
        };
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
            threads.emplace_back(work);
        for (std::thread& t : threads)
            t.join();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: cannot write the quadrangles in %s\n", dir.c_str());
        std::exit(1);
    }
    return folders;
}

// The command line over a folder: its TGA's and PNG heightmap's times, the
// PNG's size, and GDAL's own 16-bit PNG of the same heights (from the raw
// ones, through a .hdr) at its default compression, 0 without GDAL.
struct PngFigures {
    Figures tga, png16;
    std::uintmax_t png_bytes = 0, gdal_png_bytes = 0;
};

// Those figures for the transfer in `folder`, of `rows` by `cols`, the TGA
// and the png16 measured in turn; the files written in `dir`, then removed.
PngFigures png_figures(int runs, const std::string& program, const fs::path& dir, const fs::path& folder, int rows,
                       int cols)
{
    PngFigures f;
    const std::vector<Figures> figures =
        measure_in_turn(runs, {{{program, "-q", "-o", (dir / "f.tga").string(), folder.string()}, dir / "f.tga"},
                               {{program, "-q", "-f", "png16", "-o", (dir / "f.png").string(), folder.string()},
                                dir / "f.png"}});
    f.tga = figures[0];
    f.png16 = figures[1];
    f.png_bytes = fs::file_size(dir / "f.png");
    run({program, "-q", "-f", "r16", "-o", (dir / "f.r16").string(), folder.string()}, "/dev/null", "/dev/null", 0);
    write_file(dir / "f.hdr", "BYTEORDER I\nLAYOUT BIL\nNROWS " + std::to_string(rows) + "\nNCOLS " +
                                  std::to_string(cols) + "\nNBANDS 1\nNBITS 16\nPIXELTYPE UNSIGNEDINT\n");
    if (std::system(("gdal_translate -q -of PNG -ot UInt16 '" + (dir / "f.r16").string() + "' '" +
                     (dir / "fgdal.png").string() + "' >/dev/null 2>&1").c_str()) == 0)
        f.gdal_png_bytes = fs::file_size(dir / "fgdal.png");
    for (const char* leftover : {"f.tga", "f.png", "f.r16", "f.hdr", "fgdal.png", "fgdal.png.aux.xml"})
        fs::remove(dir / leftover);
    fs::remove_all(folder);
    return f;
}

struct Case {
    const char* name;
    int rows, cols;
    Figures program, floor_read, floor_write, start, touch;
    Figures cli, floor_synced_write; // the command line's conversion; the image's bytes put on the disk
    Figures png16;                   // the command line's 16-bit PNG heightmap
    std::uintmax_t png_bytes = 0, gdal_png_bytes = 0; // its size, and GDAL's PNG of the same heights
    Figures tif, gdal_tif;                            // the GeoTIFF, and GDAL's of the same samples
    std::uintmax_t tif_bytes = 0, gdal_tif_bytes = 0;
    Figures preview, gdal_preview; // the picture (-f preview), and GDAL's hillshade, colour relief and merge
    Figures cli_unsynced;          // the command line's conversion with --no-sync, which makes no flush
    double cells() const { return static_cast<double>(rows) * cols; }
    double floor() const { return floor_read.seconds + floor_write.seconds; }
    // The image put on the disk before its rename, as the dialogue and the
    // command line put it.
    double durable_floor() const { return floor_read.seconds + floor_synced_write.seconds; }
    double design_floor() const { return durable_floor() + touch.seconds; }
};

// The memory the grids need, fresh from the kernel, offered for huge pages as
// the program offers its heap, and written once.
int touch_memory(std::size_t bytes)
{
    if (bytes == 0)
        return 0;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return 1;
#if defined(MADV_HUGEPAGE)
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    std::memset(p, 1, bytes);
    return static_cast<volatile char*>(p)[bytes - 1] == 1 ? 0 : 1;
}

// The durable write floor: `bytes` written into the new file `path` a
// megabyte at a time and put on the disk as the program puts an image there
// (its write-back started for each 2 MiB as they are written, then one
// fdatasync), the fastest way known here; `head -c` and a `sync` of the
// whole file afterwards took half as long again.
int write_durably(std::size_t bytes, const char* path)
{
    const int f = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (f < 0)
        return 1;
    std::vector<char> block(std::size_t{1} << 20, 0);
    std::size_t written = 0, started = 0;
    while (written < bytes) {
        const std::size_t n = std::min(block.size(), bytes - written);
        if (write(f, block.data(), n) != static_cast<ssize_t>(n))
            return 1;
        written += n;
        if (written - started >= (std::size_t{1} << 21)) {
            sync_file_range(f, static_cast<off_t>(started), static_cast<off_t>(written - started), SYNC_FILE_RANGE_WRITE);
            started = written;
        }
    }
    return fdatasync(f) == 0 && close(f) == 0 ? 0 : 1;
}

// ---- Batch throughput ----
//
// 1,000 transfers made from the real-size case, each under its own module
// names (hard links to one pair of files), as folders and as .tar.gz
// archives, converted (a) by one command-line run from the folders, (b) the
// same from the archives, (c) one process per transfer with piped answers,
// as a script runs them, as many at a time as there are processors.
// A run of one (the test of --check) takes a tenth of them: its figures need
// only be decided, not steady.
int batch_transfers = 1000;

std::string prefix_of(int k) { return std::to_string(1000 + k); }

void make_batch(const fs::path& dir, const fs::path& ldef, const fs::path& cel0)
{
    std::string ldef_bytes, cel0_bytes;
    {
        std::ifstream l(ldef, std::ios::binary), c(cel0, std::ios::binary);
        ldef_bytes.assign(std::istreambuf_iterator<char>(l), {});
        cel0_bytes.assign(std::istreambuf_iterator<char>(c), {});
    }
    std::vector<std::string> gzip = {"gzip", "-f", "-6"};
    for (int k = 0; k < batch_transfers; ++k) {
        const std::string p = prefix_of(k);
        const fs::path folder = dir / "folders" / ("t" + p);
        fs::create_directories(folder);
        fs::create_hard_link(ldef, folder / (p + "ldef.ddf"));
        fs::create_hard_link(cel0, folder / (p + "cel0.ddf"));
        const fs::path tar = dir / "archives" / (p + ".DEM.SDTS.TAR");
        fs::create_directories(tar.parent_path());
        write_file(tar, sdts::tar_archive({{p + "/" + p + "LDEF.DDF", ldef_bytes}, {p + "/" + p + "CEL0.DDF", cel0_bytes}}));
        gzip.push_back(tar.string());
    }
    run(gzip, "/dev/null", "/dev/null", 0);
}

// Runs every command of `commands` as its own process, `jobs` at a time;
// the wall time of the whole.
double run_all(const std::vector<std::vector<std::string>>& commands, int jobs)
{
    auto start = std::chrono::steady_clock::now();
    std::size_t next = 0;
    int running = 0;
    while (next < commands.size() || running > 0) {
        while (running < jobs && next < commands.size()) {
            const std::vector<std::string>& argv = commands[next++];
            pid_t pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                exec(argv);
            }
            ++running;
        }
        int status = 0;
        if (wait(&status) > 0) {
            --running;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "bench: a scripted conversion ended with wait status %d\n", status);
                std::exit(1);
            }
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Batch {
    Figures folders, archives, one, png_folders, tif_folders;
    Figures unsynced_folders; // (a) with --no-sync, which does the I/O floor's I/O
    double scripted = 0, io_floor = 0;
    // (a), (b) and (c) again with their images on a file system in memory,
    // where putting them on the disk costs nothing (0 where there is none).
    double memory_folders = 0, memory_archives = 0, memory_scripted = 0;
    std::string memory_place;
    // The durable floors: the same bytes put on the disk before their
    // renames, by a flush per file, by write-back started per file and one
    // flush of the file system per group, and by one flush per group alone.
    double synced_io_floor = 0, range_then_group_floor = 0, group_floor = 0;
    double fastest_durable_floor() const { return std::min({synced_io_floor, range_then_group_floor, group_floor}); }
    int jobs = 1;
};

// How the batch's floor puts its files on the disk before their renames.
enum class Flush { none, each_file, range_then_group, group };

// The batch's I/O floor: every cell-values module read and an image's worth
// of bytes written into a new file for each and renamed over its name,
// `jobs` threads at a time; put on the disk before the renames as `flush`
// says (a group: 32 files of a thread).
double batch_io_floor(const fs::path& dir, int jobs, std::size_t image_bytes, Flush flush = Flush::none)
{
    fs::remove_all(dir / "out_floor");
    fs::create_directories(dir / "out_floor");
    std::atomic<int> next{0};
    auto start = std::chrono::steady_clock::now();
    auto worker = [&] {
        std::vector<char> in(1 << 18), out(image_bytes, 1);
        std::vector<std::pair<fs::path, fs::path>> waiting;
        auto rename_waiting = [&] {
            if (flush == Flush::range_then_group || flush == Flush::group) {
                int folder = open((dir / "out_floor").c_str(), O_RDONLY | O_DIRECTORY);
                if (folder < 0 || syncfs(folder) != 0)
                    std::exit(1);
                close(folder);
            }
            for (const auto& [from, to] : waiting)
                if (rename(from.c_str(), to.c_str()) != 0)
                    std::exit(1);
            waiting.clear();
        };
        for (int k; (k = next++) < batch_transfers;) {
            const std::string p = prefix_of(k);
            int f = open((dir / "folders" / ("t" + p) / (p + "cel0.ddf")).c_str(), O_RDONLY);
            while (f >= 0 && read(f, in.data(), in.size()) > 0) {
            }
            close(f);
            const fs::path temporary = dir / "out_floor" / ("." + p + ".tga.floor"), image = dir / "out_floor" / (p + ".tga");
            int g = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (g < 0 || write(g, out.data(), out.size()) != static_cast<ssize_t>(out.size()) ||
                (flush == Flush::each_file && fdatasync(g) != 0) ||
                (flush == Flush::range_then_group && sync_file_range(g, 0, 0, SYNC_FILE_RANGE_WRITE) != 0))
                std::exit(1);
            close(g);
            waiting.emplace_back(temporary, image);
            if (waiting.size() >= (flush == Flush::none || flush == Flush::each_file ? 1u : 32u))
                rename_waiting();
        }
        rename_waiting();
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j)
        threads.emplace_back(worker);
    for (std::thread& t : threads)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Batch measure_batch(const fs::path& dir, const std::string& program, int runs)
{
    Batch b;
    b.jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::vector<std::string> folders = {program, "-q", "-j", std::to_string(b.jobs), "-o", (dir / "out_a").string()};
    std::vector<std::string> archives = {program, "-q", "-j", std::to_string(b.jobs), "-o", (dir / "out_b").string()};
    std::vector<std::vector<std::string>> scripted;
    for (int k = 0; k < batch_transfers; ++k) {
        const std::string p = prefix_of(k);
        folders.push_back((dir / "folders" / ("t" + p)).string());
        archives.push_back((dir / "archives" / (p + ".DEM.SDTS.TAR.gz")).string());
        // As the README's loop does it: the answers printed into a pipe.
        const fs::path folder = dir / "folders" / ("t" + p);
        scripted.push_back({"sh", "-c", "printf '\\n%s\\n%s\\n%s\\n\\n' \"$1\" \"$2\" \"$3\" | \"$4\" >/dev/null", "sh",
                            (folder / (p + "ldef.ddf")).string(), (folder / (p + "cel0.ddf")).string(),
                            (dir / "out_c" / (p + ".tga")).string(), program});
    }
    b.folders = measure(runs, folders, "/dev/null", "/dev/null", dir / "out_a");
    std::vector<std::string> unsynced = folders;
    unsynced.insert(unsynced.begin() + 1, "--no-sync");
    b.unsynced_folders = measure(runs, unsynced, "/dev/null", "/dev/null", dir / "out_a");
    b.archives = measure(runs, archives, "/dev/null", "/dev/null", dir / "out_b");
    std::vector<std::string> pngs = folders;
    pngs.insert(pngs.begin() + 1, {"-f", "png16"});
    b.png_folders = measure(runs, pngs, "/dev/null", "/dev/null", dir / "out_a");
    std::vector<std::string> tifs = folders;
    tifs.insert(tifs.begin() + 1, {"-f", "tif"});
    b.tif_folders = measure(runs, tifs, "/dev/null", "/dev/null", dir / "out_a");
    b.one = measure(runs, {program, "-q", "-o", (dir / "out_one").string(), folders[6]}, "/dev/null", "/dev/null",
                    dir / "out_one");
    fs::create_directories(dir / "out_c");
    if (runs > 1)
        run_all(scripted, b.jobs); // warm-up
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        fs::remove_all(dir / "out_c");
        fs::create_directories(dir / "out_c");
        times.push_back(run_all(scripted, b.jobs));
    }
    b.scripted = median(times);
    // (a), (b) and (c) where the disk is out of it: each, on the disk, puts
    // every image there before its rename, so where the disk's flushes are
    // slow, all three go at the disk's speed and their ratios are the
    // disk's. Measured in turn, run by run.
    char memory_pattern[] = "/dev/shm/quorvel-bench-XXXXXX";
    if (fs::is_directory("/dev/shm") && mkdtemp(memory_pattern)) {
        const fs::path memory = memory_pattern;
        b.memory_place = memory.string();
        auto into_memory = [&](std::vector<std::string> argv, const char* out) {
            argv[5] = (memory / out).string();
            return argv;
        };
        std::vector<std::vector<std::string>> memory_scripted = scripted;
        for (auto& argv : memory_scripted)
            argv[6] = (memory / "out_c" / fs::path(argv[6]).filename()).string();
        std::vector<double> a, bb, c;
        for (int r = runs > 1 ? -1 : 0; r < runs; ++r) { // a warm-up round first
            fs::remove_all(memory / "out_a");
            const double ta = run(into_memory(folders, "out_a"), "/dev/null", "/dev/null", 0).seconds;
            fs::remove_all(memory / "out_b");
            const double tb = run(into_memory(archives, "out_b"), "/dev/null", "/dev/null", 0).seconds;
            fs::remove_all(memory / "out_c");
            fs::create_directories(memory / "out_c");
            const double tc = run_all(memory_scripted, b.jobs);
            if (r >= 0) {
                a.push_back(ta);
                bb.push_back(tb);
                c.push_back(tc);
            }
        }
        b.memory_folders = median(a);
        b.memory_archives = median(bb);
        b.memory_scripted = median(c);
        fs::remove_all(memory);
    }
    if (runs > 1)
        batch_io_floor(dir, b.jobs, 18 + 3 * 472 * 339); // warm-up
    times.clear();
    for (int r = 0; r < runs; ++r)
        times.push_back(batch_io_floor(dir, b.jobs, 18 + 3 * 472 * 339));
    b.io_floor = median(times);
    for (auto [flush, into] : {std::pair{Flush::each_file, &b.synced_io_floor},
                               std::pair{Flush::range_then_group, &b.range_then_group_floor},
                               std::pair{Flush::group, &b.group_floor}}) {
        times.clear();
        for (int r = 0; r < runs; ++r)
            times.push_back(batch_io_floor(dir, b.jobs, 18 + 3 * 472 * 339, flush));
        *into = median(times);
    }
    return b;
}

// ---- How many jobs ----
//
// A batch timed at the default -j and at 1, 2, 4, 8 and one job per
// processor: the default must be within 10 % of the best of them.
struct JobsChoice {
    double default_seconds = 0, best_seconds = 0;
    std::string best;
};

JobsChoice choose_jobs(const std::string& program, const std::vector<std::string>& transfers, const fs::path& out,
                       int runs)
{
    const std::string processors = std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::vector<std::string> candidates = {std::string(), "1", "2", "4", "8", processors};
    std::vector<std::vector<std::string>> argvs;
    for (const std::string& jobs : candidates) {
        std::vector<std::string> argv = {program, "-q", "-o", out.string()};
        if (!jobs.empty())
            argv.insert(argv.end(), {"-j", jobs});
        argv.insert(argv.end(), transfers.begin(), transfers.end());
        argvs.push_back(argv);
    }
    // Round by round, each candidate once (after one round unmeasured), the
    // order turned by one each round, so that the machine's drift and what
    // the run before leaves (the deleting of its images) fall on all alike.
    std::vector<std::vector<double>> times(candidates.size());
    for (int r = -1; r < runs; ++r)
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const std::size_t c = (k + static_cast<std::size_t>(r + 1)) % candidates.size();
            fs::remove_all(out);
            const double seconds = run(argvs[c], "/dev/null", "/dev/null", 0).seconds;
            if (r >= 0)
                times[c].push_back(seconds);
        }
    JobsChoice choice;
    choice.best_seconds = 1e30;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const double seconds = median(times[c]);
        if (candidates[c].empty())
            choice.default_seconds = seconds;
        else if (seconds < choice.best_seconds)
            choice.best_seconds = seconds, choice.best = "-j " + candidates[c];
    }
    return choice;
}

bool all_held = true;

// One target line: the figure, the limit, and whether it was held.
void target(const char* what, double value, const char* unit, bool held, const std::string& limit)
{
    all_held = all_held && held;
    std::printf("  %-44s %8.2f %-3s (%s)  %s\n", what, value, unit, limit.c_str(), held ? "held" : "missed");
}

// ---- A region beyond memory ----

// A block of side x side quadrangles (20 x 20 in a full run, 6 x 6 in a
// quick one) mosaicked into a GeoTIFF with --memory (256M, or 16M in a
// quick run, so that both are made in bands), against the I/O floor of the
// same run: reading every cell module and putting the GeoTIFF's bytes on
// the disk; and into Unreal's tiles of 2017 posts (resampled to the set's
// size and filled in the spool) with the same --memory.
struct BeyondMemory {
    int side = 0;
    std::string memory;
    std::uint64_t budget = 0;
    std::uintmax_t posts = 0, bytes = 0;
    std::size_t tiles = 0;
    Figures mosaic{0, 0}, floor{0, 0}, tiled{0, 0};
};

BeyondMemory beyond_memory(int runs, const std::string& program, const fs::path& dir, bool quick)
{
    BeyondMemory b;
    b.side = quick ? 6 : 20;
    b.memory = quick ? "16M" : "256M";
    b.budget = (quick ? 16ull : 256ull) << 20;
    const fs::path blocks = dir / "beyond";
    const std::vector<std::string> quadrangles = write_quadrangles(blocks, b.side);
    std::vector<std::string> args = {program, "-q", "--memory=" + b.memory, "-m", (dir / "beyond.tif").string()};
    args.insert(args.end(), quadrangles.begin(), quadrangles.end());
    b.mosaic = measure(runs, args, "/dev/null", "/dev/null", dir / "beyond.tif");
    b.bytes = fs::file_size(dir / "beyond.tif");
    std::vector<std::string> tiles = {program,       "-q", "--memory=" + b.memory, "--engine=unreal", "--tile=2017",
                                      "-m", (dir / "beyond_tiles.png").string()};
    tiles.insert(tiles.end(), quadrangles.begin(), quadrangles.end());
    b.tiled = measure(runs, tiles, "/dev/null", "/dev/null", dir / "beyond_tiles_x0_y0.png");
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("beyond_tiles_", 0) == 0) {
            ++b.tiles;
            fs::remove(e.path());
        }
    std::vector<std::string> rows = {program, "-q", "-m", (dir / "beyond_rows.r16").string()};
    rows.insert(rows.end(), quadrangles.begin(), quadrangles.end());
    if (run(rows, "/dev/null", "/dev/null", 0).seconds >= 0)
        b.posts = fs::file_size(dir / "beyond_rows.r16") / 2;
    fs::remove(dir / "beyond_rows.r16");
    b.floor = measure(runs,
                      {"sh", "-c",
                       std::string("cat \"$0\"/q*/q*cel0.ddf > /dev/null && head -c ")
                           .append(std::to_string(b.bytes))
                           .append(" /dev/zero > \"$1\" && sync \"$1\""),
                       blocks.string(), (dir / "zero").string()},
                      "/dev/null", "/dev/null", dir / "zero");
    fs::remove(dir / "beyond.tif");
    fs::remove_all(blocks);
    return b;
}

// Three quadrangles a continent apart (Washington, Colorado, Pennsylvania,
// NAD83 in their own UTM zones) into one NAD83 geographic GeoTIFF at 1",
// a rectangle of billions of posts, with --memory=256M: its time and peak,
// and (with GDAL) whether GDAL reads it and each quadrangle's posts there
// are those of its mosaic alone on the same lattice: the same voids, the
// heights within a millimetre (a post's place is summed from the mosaic's
// west edge, so a height resampled from another edge may differ in its last
// bit).
struct Continent {
    std::uintmax_t posts = 0, bytes = 0;
    Figures mosaic{0, 0};
    int same = -1; // GDAL's reading: 1 the same heights, 0 not, -1 not read
};

Continent continent(int runs, const std::string& program, const fs::path& dir)
{
    Continent c;
    const fs::path far = dir / "continent";
    const struct {
        const char* name;
        double south, west;
        int zone;
    } places[] = {{"washington", 48.0, -121.0, 10}, {"colorado", 37.0, -105.5, 13}, {"pennsylvania", 40.5, -77.5, 18}};
    std::vector<std::string> folders;
    for (const auto& p : places) {
        forge_quadrangle(far / p.name, "q1", p.south, p.west, p.zone, true);
        folders.push_back((far / p.name).string());
    }
    const std::vector<std::string> lattice = {"--crs=EPSG:4269", "--spacing=1s"};
    std::vector<std::string> args = {program, "-q", "--memory=256M", "-m", (far / "continent.tif").string()};
    args.insert(args.end(), lattice.begin(), lattice.end());
    args.insert(args.end(), folders.begin(), folders.end());
    c.mosaic = measure(runs, args, "/dev/null", "/dev/null", far / "continent.tif");
    if (c.mosaic.seconds < 0)
        return c;
    run(args, "/dev/null", "/dev/null", 0); // kept, to be read
    c.bytes = fs::file_size(far / "continent.tif");
    for (std::size_t k = 0; k < folders.size(); ++k) {
        std::vector<std::string> one = {program, "-q", "-m", (far / ("one" + std::to_string(k) + ".tif")).string()};
        one.insert(one.end(), lattice.begin(), lattice.end());
        one.push_back(folders[k]);
        run(one, "/dev/null", "/dev/null", 0);
    }
    const fs::path script = far / "read.py";
    write_file(script, "import sys\n"
                       "from osgeo import gdal\n"
                       "gdal.UseExceptions()\n"
                       "far = gdal.Open(sys.argv[1] + '/continent.tif'); g = far.GetGeoTransform()\n"
                       "same = True\n"
                       "for k in range(3):\n"
                       "    one = gdal.Open(sys.argv[1] + '/one%d.tif' % k); h = one.GetGeoTransform()\n"
                       "    x, y = round((h[0] - g[0]) / g[1]), round((h[3] - g[3]) / g[5])\n"
                       "    a = far.GetRasterBand(1).ReadAsArray(x, y, one.RasterXSize, one.RasterYSize)\n"
                       "    b = one.GetRasterBand(1).ReadAsArray()\n"
                       "    same = same and bool(((a == -32767) == (b == -32767)).all() and (abs(a - b) <= 0.001).all())\n"
                       "print(far.RasterXSize * far.RasterYSize, 1 if same else 0)\n");
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + far.string() + "' > '" +
                                (far / "read.txt").string() + "' 2>/dev/null";
    if (std::system(command.c_str()) == 0) {
        std::ifstream said(far / "read.txt");
        said >> c.posts >> c.same;
    }
    fs::remove_all(far);
    return c;
}

void report_continent(const Continent& c)
{
    std::printf("  a continent apart (WA, CO, PA) at 1\" NAD83: %ju posts, %.1f MiB: %.1f ms %.1f MiB peak; GDAL %s\n",
                c.posts, static_cast<double>(c.bytes) / (1 << 20), c.mosaic.seconds * 1e3, c.mosaic.max_rss_kib / 1024.0,
                c.same < 0 ? "did not read it" : c.same ? "reads each quadrangle's heights alone" : "reads other heights");
}

void targets_continent(const Continent& c)
{
    const double rss = c.mosaic.max_rss_kib / 1024.0;
    target("a continent apart: peak resident memory", rss, "MiB", c.mosaic.seconds >= 0 && rss <= 256 + 64,
           "at most 320 MiB = --memory=256M + 64 MiB");
    target("a continent apart: time", c.mosaic.seconds, "s", c.mosaic.seconds >= 0 && c.mosaic.seconds <= 10,
           "in seconds: at most 10 s");
    if (c.same >= 0)
        target("a continent apart: GDAL's heights = each alone", c.same, "", c.same == 1, "1: every post, within 1 mm");
}

void report_beyond_memory(const BeyondMemory& b)
{
    std::printf("\nA region beyond memory: %d x %d quadrangles, %ju posts, into a GeoTIFF of %.1f MiB with --memory=%s\n",
                b.side, b.side, b.posts, static_cast<double>(b.bytes) / (1 << 20), b.memory.c_str());
    std::printf("  in bands                              %10.1f ms %8.1f MiB peak; I/O floor (synced) %.1f ms\n",
                b.mosaic.seconds * 1e3, b.mosaic.max_rss_kib / 1024.0, b.floor.seconds * 1e3);
    std::printf("  into %2zu Unreal tiles of 2017          %10.1f ms %8.1f MiB peak\n", b.tiles, b.tiled.seconds * 1e3,
                b.tiled.max_rss_kib / 1024.0);
}

void targets_beyond_memory(const BeyondMemory& b)
{
    const double rss = b.mosaic.max_rss_kib / 1024.0, limit = static_cast<double>(b.budget >> 20) + 64;
    char text[96];
    std::snprintf(text, sizeof text, "at most %.0f MiB = --memory=%s + 64 MiB", limit, b.memory.c_str());
    target("beyond memory: peak resident memory", rss, "MiB", rss <= limit, text);
    const double tiled = b.tiled.max_rss_kib / 1024.0;
    target("beyond memory: Unreal tiles of 2017, peak", tiled, "MiB", b.tiles > 0 && tiled <= limit, text);
    const double ratio = b.floor.seconds / b.mosaic.seconds;
    target("beyond memory: exact join / the I/O floor, rate", ratio, "", ratio >= 0.5, "at least 0.5");
}

} // namespace

// USGS ASCII DEMs: a 10 m-size one (1,391 x 1,087 posts) to a GeoTIFF
// against GDAL's cloud-optimised GeoTIFF of the same file, measured in turn;
// and a batch of real-size ones (472 x 339 posts) against the same number
// of real-size transfers, both at the same -j. The .dem files are GDAL's,
// written from raw samples placed in UTM zone 16 (NAD27).
struct DemFigures {
    bool measured = false;
    Figures tif, gdal_cog, dem_batch, sdts_batch;
    std::size_t dems = 0;
};

bool write_dem(const fs::path& dir, const std::string& name, int rows, int cols, double spacing)
{
    std::string samples;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const auto v = static_cast<std::int16_t>(200 + 80 * std::sin(i / 37.0) + 60 * std::cos(j / 53.0) + (i * j) % 7);
            samples.push_back(static_cast<char>(v & 0xFF));
            samples.push_back(static_cast<char>((v >> 8) & 0xFF));
        }
    write_file(dir / (name + ".bil"), samples);
    write_file(dir / (name + ".hdr"), "BYTEORDER I\nLAYOUT BIL\nNROWS " + std::to_string(rows) + "\nNCOLS " +
                                          std::to_string(cols) + "\nNBANDS 1\nNBITS 16\nPIXELTYPE SIGNEDINT\n" +
                                          "ULXMAP 500000\nULYMAP 4500000\nXDIM " + std::to_string(spacing) +
                                          "\nYDIM " + std::to_string(spacing) + "\n");
    const std::string command = "gdal_translate -q -of USGSDEM -a_srs EPSG:26716 '" + (dir / (name + ".bil")).string() +
                                "' '" + (dir / (name + ".dem")).string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

DemFigures dem_figures(int runs, const std::string& program, const fs::path& dir,
                       const std::vector<std::string>& sdts_folders, int jobs)
{
    DemFigures d;
    fs::create_directories(dir);
    if (!write_dem(dir, "big", 1086, 1391, 10) || !write_dem(dir, "real", 471, 339, 30))
        return d;
    d.measured = true;
    const std::vector<Figures> one = measure_in_turn(
        runs, {{{program, "-q", "-f", "tif", "-o", (dir / "big.tif").string(), (dir / "big.dem").string()},
                dir / "big.tif"},
               {{"gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2",
                 (dir / "big.dem").string(), (dir / "cog.tif").string()},
                dir / "cog.tif"}});
    d.tif = one[0];
    d.gdal_cog = one[1];
    fs::create_directories(dir / "dems");
    std::vector<std::string> dem_batch = {program, "-q", "-j", std::to_string(jobs), "-o", (dir / "out_dem").string()};
    std::vector<std::string> sdts_batch = {program, "-q", "-j", std::to_string(jobs), "-o", (dir / "out_sdts").string()};
    for (std::size_t k = 0; k < sdts_folders.size(); ++k) {
        // Each a file of its own, as a folder of downloads holds them.
        const fs::path copy = dir / "dems" / ("q" + std::to_string(1000 + k) + ".dem");
        fs::copy_file(dir / "real.dem", copy);
        dem_batch.push_back(copy.string());
        sdts_batch.push_back(sdts_folders[k]);
    }
    d.dems = sdts_folders.size();
    const std::vector<Figures> batch =
        measure_in_turn(runs, {{dem_batch, dir / "out_dem"}, {sdts_batch, dir / "out_sdts"}});
    d.dem_batch = batch[0];
    d.sdts_batch = batch[1];
    return d;
}

// Web-map terrain tiles of a block of quadrangles: the program's Terrarium
// PMTiles against GDAL's pipeline for the same tiles in the same run
// (gdalwarp to Web Mercator at max zoom's pixels, bilinear; the Terrarium
// encoding in numpy; gdal2tiles on as many processes as processors), at the
// zooms the program chose. Not measured without GDAL.
struct TerrainFigures {
    bool measured = false;
    int min_zoom = 0, max_zoom = 0;
    std::size_t quadrangles = 0;
    Figures ours{0, 0}, gdal{0, 0};
};

TerrainFigures terrain_figures(int runs, const std::string& program, const fs::path& dir, int side)
{
    TerrainFigures t;
    if (std::system("gdalwarp --version >/dev/null 2>&1 && command -v gdal2tiles.py >/dev/null 2>&1 && "
                    "/usr/bin/python3 -c 'from osgeo import gdal; import numpy' 2>/dev/null") != 0)
        return t;
    const fs::path block = dir / "tile_block";
    const std::vector<std::string> quadrangles = write_quadrangles(block, side);
    t.quadrangles = quadrangles.size();
    std::string names;
    for (const std::string& q : quadrangles)
        names += " '" + q + "'";
    // The zooms the program chooses, from its -v line.
    const std::string zooms = program + " -v -f terrarium -m '" + (dir / "zooms.pmtiles").string() + "'" + names +
                              " 2>&1 >/dev/null | sed -n 's/.*tiles at zooms \\([0-9]*\\) to \\([0-9]*\\).*/\\1 \\2/p'";
    FILE* said = popen(zooms.c_str(), "r");
    if (!said || std::fscanf(said, "%d %d", &t.min_zoom, &t.max_zoom) != 2) {
        if (said)
            pclose(said);
        return t;
    }
    pclose(said);
    fs::remove(dir / "zooms.pmtiles");
    std::vector<std::string> tifs = {program, "-q", "-f", "tif", "-o", (dir / "tile_tifs").string()};
    tifs.insert(tifs.end(), quadrangles.begin(), quadrangles.end());
    run(tifs, "/dev/null", "/dev/null", 0);
    write_file(dir / "terrarium.py", "import sys\nimport numpy as np\nfrom osgeo import gdal\n"
                                     "src = gdal.Open(sys.argv[1]); band = src.GetRasterBand(1)\n"
                                     "h = band.ReadAsArray().astype(np.float64); nd = band.GetNoDataValue()\n"
                                     "valid = h != nd\n"
                                     "v = np.clip(np.floor((h + 32768) * 256 + 0.5), 0, 16777215).astype(np.uint32)\n"
                                     "out = gdal.GetDriverByName('GTiff').Create(sys.argv[2], src.RasterXSize, "
                                     "src.RasterYSize, 4, gdal.GDT_Byte)\n"
                                     "out.SetGeoTransform(src.GetGeoTransform()); out.SetProjection(src.GetProjection())\n"
                                     "for k, a in enumerate([v >> 16, (v >> 8) & 255, v & 255]):\n"
                                     "    out.GetRasterBand(k + 1).WriteArray(np.where(valid, a, 0).astype(np.uint8))\n"
                                     "out.GetRasterBand(4).WriteArray(np.where(valid, 255, 0).astype(np.uint8))\n"
                                     "out = None\n");
    char pixel[64];
    std::snprintf(pixel, sizeof pixel, "%.10f", 2 * 20037508.342789244 / (512 * std::ldexp(1.0, t.max_zoom)));
    const std::string gdal_pipeline =
        "mkdir -p \"$1\" && cd \"$1\" && gdalbuildvrt -q all.vrt \"$0\"/*.tif && gdalwarp -q -t_srs EPSG:3857 -r bilinear "
        "-tr " + std::string(pixel) + " " + pixel + " -tap -ot Float32 -dstnodata -32767 -multi -wo NUM_THREADS=ALL_CPUS "
        "all.vrt warped.tif && /usr/bin/python3 \"$2\" warped.tif rgb.tif && gdal2tiles.py -q --xyz --processes=" +
        std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " --tilesize=512 -z " +
        std::to_string(t.min_zoom) + "-" + std::to_string(t.max_zoom) + " rgb.tif tiles";
    std::vector<std::string> ours = {program, "-q", "-f", "terrarium", "-m", (dir / "block.pmtiles").string()};
    ours.insert(ours.end(), quadrangles.begin(), quadrangles.end());
    const std::vector<Figures> both = measure_in_turn(
        runs, {{ours, dir / "block.pmtiles"},
               {{"sh", "-c", gdal_pipeline, (dir / "tile_tifs").string(), (dir / "gdal_tiles").string(),
                 (dir / "terrarium.py").string()},
                dir / "gdal_tiles"}});
    t.ours = both[0];
    t.gdal = both[1];
    t.measured = true;
    for (const fs::path& p : {block, dir / "tile_tifs", dir / "gdal_tiles", dir / "block.pmtiles", dir / "terrarium.py"})
        fs::remove_all(p);
    return t;
}

// Unreal's tiles of 2017 (--engine=unreal --tile=2017) from a block of
// `side` x `side` forged quadrangles, against GDAL's pipeline for the same
// tiles from the quadrangles' GeoTIFFs: gdalbuildvrt, gdalwarp to the set's
// size (bilinear) and gdal_translate -srcwin per tile into a 16-bit PNG over
// one fixed range. Measured in turn; 0 for GDAL's without gdalwarp.
struct TileFigures {
    Figures tiles, gdal;
    std::size_t across = 0, down = 0;
};
TileFigures tile_figures(int runs, const std::string& program, const fs::path& dir, int side)
{
    TileFigures t;
    const std::vector<std::string> quadrangles = write_quadrangles(dir / "quads", side);
    const fs::path out = dir / "tiles", gdal_out = dir / "gdal_tiles", tifs = dir / "tifs";
    std::vector<std::string> ours = {"sh", "-c", "mkdir -p \"$0\" && exec \"$@\"", out.string(), program, "-q",
                                     "-m", (out / "land.png").string(), "--engine=unreal", "--tile=2017"};
    ours.insert(ours.end(), quadrangles.begin(), quadrangles.end());
    run(ours, "/dev/null", "/dev/null", 0);
    for (const auto& entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 7, "land_x0") == 0)
            ++t.down;
        if (name.size() > 8 && name.compare(name.size() - 7, 7, "_y0.png") == 0)
            ++t.across;
    }
    std::vector<std::string> to_tif = {program, "-q", "-f", "tif", "-o", tifs.string()};
    to_tif.insert(to_tif.end(), quadrangles.begin(), quadrangles.end());
    run(to_tif, "/dev/null", "/dev/null", 0);
    std::vector<Command> commands = {{ours, out}};
    const bool gdal = std::system("gdalwarp --version >/dev/null 2>&1") == 0 && t.across > 0;
    if (gdal) {
        std::string cuts;
        for (std::size_t j = 0; j < t.down; ++j)
            for (std::size_t i = 0; i < t.across; ++i)
                cuts += " && gdal_translate -q -ot UInt16 -scale 0 1000 0 65535 -srcwin " + std::to_string(2016 * i) +
                        " " + std::to_string(2016 * j) + " 2017 2017 warped.tif land_x" + std::to_string(i) + "_y" +
                        std::to_string(j) + ".png";
        const std::string size = std::to_string(2016 * t.across + 1) + " " + std::to_string(2016 * t.down + 1);
        commands.push_back({{"sh", "-c",
                             "mkdir -p \"$1\" && cd \"$1\" && gdalbuildvrt -q all.vrt \"$0\"/*.tif && gdalwarp -q -r "
                             "bilinear -ts " + size + " all.vrt warped.tif" + cuts,
                             tifs.string(), gdal_out.string()},
                            gdal_out});
    }
    const std::vector<Figures> figures = measure_in_turn(runs, commands);
    t.tiles = figures[0];
    if (gdal)
        t.gdal = figures[1];
    for (const fs::path& p : {dir / "quads", out, gdal_out, tifs})
        fs::remove_all(p);
    return t;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--touch") == 0)
        return touch_memory(std::strtoull(argv[2], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0)
        return write_durably(std::strtoull(argv[2], nullptr, 10), argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--inputs") == 0) { // the cases' transfers, to look at by hand
        const fs::path to = argv[2];
        write_float_inputs(to / "float");
        write_ramp_inputs(to / "ramp");
        fs::create_directories(to / "largest");
        write_inputs(to / "largest" / "0001ldef.ddf", to / "largest" / "0001cel0.ddf", 32767, 499);
        fs::create_directories(to / "real-size");
        write_inputs(to / "real-size" / "0001ldef.ddf", to / "real-size" / "0001cel0.ddf", 472, 339);
        write_quadrangles(to / "region", 8);
        write_quadrangles(to / "region-mixed", 8, true);
        write_quadrangles(to / "beyond", 20);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--beyond-memory") == 0) { // the regions beyond memory alone
        const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
        char pattern[] = "/tmp/quorvel-bench-XXXXXX";
        const fs::path dir = mkdtemp(pattern);
        const std::string program = fs::absolute(argv[2]).string();
        const BeyondMemory beyond = beyond_memory(runs, program, dir, false);
        const Continent far = continent(runs, program, dir);
        report_beyond_memory(beyond);
        report_continent(far);
        std::printf("\n");
        targets_beyond_memory(beyond);
        targets_continent(far);
        fs::remove_all(dir);
        return 0;
    }
    const std::string self = fs::absolute(argv[0]).string();
    bool check = false;
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        check = true;
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_whole_program [--check] QUORVEL [RUNS], or --beyond-memory QUORVEL [RUNS]\n");
        return 2;
    }
    const std::string program = fs::absolute(argv[1]).string();
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    char pattern[] = "/tmp/quorvel-bench-XXXXXX";
    fs::path dir = mkdtemp(pattern);

    std::vector<Case> cases = {{"real-size", 472, 339, {}, {}, {}, {}, {}, {}, {}, {}, 0, 0, {}, {}, 0, 0, {}, {}, {}},
                               {"largest", 32767, 499, {}, {}, {}, {}, {}, {}, {}, {}, 0, 0, {}, {}, 0, 0, {}, {}, {}}};
    for (Case& c : cases) {
        fs::path ldef = dir / "0001ldef.ddf", cel0 = dir / "0001cel0.ddf", out = dir / "out.tga";
        write_inputs(ldef, cel0, c.rows, c.cols);
        fs::path answers = dir / "answers";
        std::string script = "\n";
        for (const fs::path& name : {ldef, cel0, out})
            script += name.string() + '\n';
        write_file(answers, script + '\n');
        fs::path nothing = dir / "empty";
        write_file(nothing, "\n"); // the banner's key, then the end of input
        const std::string image_bytes = std::to_string(18 + 3 * static_cast<long>(c.rows) * c.cols);

        // Every figure a target of this case compares with another, measured
        // in turn: the dialogue; the I/O floor (the module read, the image's
        // bytes written); process start, the program up to its first prompt,
        // where standard input ends; the touch of the grid's memory; the
        // command line over the folder of the two modules, reading them by
        // name, as TGA, 16-bit PNG, GeoTIFF and picture; the write floor with
        // the image put on the disk, as the program does before it renames
        // an image into place; the command line's TGA with --no-sync, which
        // does the unsynced floor's I/O.
        const std::string grid_bytes = std::to_string(12 * static_cast<long>(c.rows) * c.cols);
        const std::vector<Figures> figures = measure_in_turn(
            runs,
            {{{program}, out, answers.string()},
             {{"cat", cel0.string()}, dir / "none"},
             {{"head", "-c", image_bytes, "/dev/zero"}, dir / "zero", "/dev/null", (dir / "zero").string()},
             {{program}, dir / "none", nothing.string(), "/dev/null", 1},
             {{self, "--touch", grid_bytes}, dir / "none"},
             {{program, "-q", "-o", (dir / "cli.tga").string(), dir.string()}, dir / "cli.tga"},
             {{program, "-q", "-f", "png16", "-o", (dir / "h.png").string(), dir.string()}, dir / "h.png"},
             {{program, "-q", "-f", "tif", "-o", (dir / "h.tif").string(), dir.string()}, dir / "h.tif"},
             {{program, "-q", "-f", "preview", "-o", (dir / "p.png").string(), dir.string()}, dir / "p.png"},
             {{self, "--write", image_bytes, (dir / "zero").string()}, dir / "zero"},
             {{program, "-q", "--no-sync", "-o", (dir / "unsynced.tga").string(), dir.string()}, dir / "unsynced.tga"}});
        c.program = figures[0];
        c.floor_read = figures[1];
        c.floor_write = figures[2];
        c.start = figures[3];
        c.touch = figures[4];
        c.cli = figures[5];
        c.png16 = figures[6];
        c.tif = figures[7];
        c.preview = figures[8];
        c.floor_synced_write = figures[9];
        c.cli_unsynced = figures[10];
        // The PNG heightmap, and GDAL's own 16-bit PNG of the same heights
        // (from the raw ones, through a .hdr), at its default compression.
        c.png_bytes = fs::file_size(dir / "h.png");
        run({program, "-q", "-f", "r16", "-o", (dir / "h.r16").string(), dir.string()}, "/dev/null", "/dev/null", 0);
        write_file(dir / "h.hdr", "BYTEORDER I\nLAYOUT BIL\nNROWS " + std::to_string(c.rows) + "\nNCOLS " +
                                      std::to_string(c.cols) + "\nNBANDS 1\nNBITS 16\nPIXELTYPE UNSIGNEDINT\n");
        if (std::system(("gdal_translate -q -of PNG -ot UInt16 '" + (dir / "h.r16").string() + "' '" +
                         (dir / "gdal.png").string() + "' >/dev/null 2>&1").c_str()) == 0)
            c.gdal_png_bytes = fs::file_size(dir / "gdal.png");
        // The GeoTIFF, and GDAL's cloud-optimised GeoTIFF of the same Int16
        // samples (from them raw, through a .hdr, which GDAL reads at the
        // speed of the disk) in the same layout: deflate, predictor 2.
        c.tif_bytes = fs::file_size(dir / "h.tif");
        if (std::system(("gdal_translate -q -of EHdr '" + (dir / "h.tif").string() + "' '" +
                         (dir / "samples.bil").string() + "' >/dev/null 2>&1").c_str()) == 0) {
            const std::vector<std::string> cog = {"gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE",
                                                  "-co", "PREDICTOR=2", (dir / "samples.bil").string(),
                                                  (dir / "gdal.tif").string()};
            c.gdal_tif = measure(runs, cog, "/dev/null", "/dev/null", dir / "gdal.tif");
            c.gdal_tif_bytes = fs::file_size(dir / "gdal.tif");
        }
        // The picture, and the same made by GDAL from the GeoTIFF: its
        // multidirectional hillshade, its colour relief over a ramp of nine
        // stops, and the two merged in HSV value as its sample script does.
        const char* merge = "/usr/lib/python3/dist-packages/osgeo_utils/samples/hsv_merge.py";
        if (fs::exists(merge) && std::system("command -v gdaldem >/dev/null 2>&1") == 0) {
            write_file(dir / "ramp.txt", "0% 60 138 68\n12.5% 112 170 84\n25% 176 202 116\n37.5% 226 216 148\n"
                                         "50% 214 180 120\n62.5% 186 146 100\n75% 160 128 108\n87.5% 178 172 168\n"
                                         "100% 255 255 255\nnv 0 0 0\n");
            const std::string t = (dir / "h.tif").string(), shade = (dir / "shade.tif").string(),
                              tint = (dir / "tint.tif").string(), both = (dir / "gdal_p.tif").string();
            c.gdal_preview = measure(
                runs,
                {"sh", "-c",
                 "gdaldem hillshade -q -multidirectional -compute_edges \"$0\" \"$1\" && "
                 "gdaldem color-relief -q \"$0\" \"$3\" \"$2\" && /usr/bin/python3 " + std::string(merge) +
                     " -q \"$2\" \"$1\" \"$4\"",
                 t, shade, tint, (dir / "ramp.txt").string(), both},
                "/dev/null", "/dev/null", dir / "gdal_p.tif");
        }
        for (const char* leftover : {"unsynced.tga", "h.png", "h.r16", "h.hdr", "gdal.png", "gdal.png.aux.xml", "h.tif", "samples.bil",
                                     "samples.hdr", "samples.prj", "samples.bil.aux.xml", "gdal.tif", "p.png",
                                     "ramp.txt", "shade.tif", "tint.tif", "gdal_p.tif"})
            fs::remove(dir / leftover);
    }

    // Smooth float ground, and the noisy ramp: heightmaps of ground that
    // deflates as real ground does.
    write_float_inputs(dir / "float");
    const PngFigures smooth = png_figures(runs, program, dir, dir / "float", 1391, 1087);
    write_ramp_inputs(dir / "ramp");
    const PngFigures ramp = png_figures(runs, program, dir, dir / "ramp", 32767, 499);

    const bool quick = runs == 1;
    if (quick)
        batch_transfers = 100;
    // The batch from the real-size case's modules, written once more.
    const fs::path batch_dir = dir / "batch";
    fs::create_directories(batch_dir);
    write_inputs(batch_dir / "ldef.ddf", batch_dir / "cel0.ddf", cases[0].rows, cases[0].cols);
    make_batch(batch_dir, batch_dir / "ldef.ddf", batch_dir / "cel0.ddf");
    const Batch batch = measure_batch(batch_dir, program, quick ? 1 : std::max(5, runs));

    // 30 transfers of the largest case (its modules are the last written),
    // each under names of its own, and the batch's real-size folders.
    std::vector<std::string> large_transfers, real_transfers;
    for (int k = 0; k < (quick ? 6 : 30); ++k) {
        const std::string p = std::to_string(2000 + k);
        const fs::path folder = dir / "jobs" / ("t" + p);
        fs::create_directories(folder);
        fs::create_hard_link(dir / "0001ldef.ddf", folder / (p + "ldef.ddf"));
        fs::create_hard_link(dir / "0001cel0.ddf", folder / (p + "cel0.ddf"));
        large_transfers.push_back(folder.string());
    }
    for (int k = 0; k < std::min(200, batch_transfers); ++k)
        real_transfers.push_back((batch_dir / "folders" / ("t" + prefix_of(k))).string());
    const int job_runs = quick ? 1 : std::max(3, runs / 3);
    const JobsChoice large_jobs = choose_jobs(program, large_transfers, dir / "jobs_out", job_runs);
    const JobsChoice real_jobs = choose_jobs(program, real_transfers, dir / "jobs_out", job_runs);
    const DemFigures dem = dem_figures(quick ? 1 : std::max(5, runs), program, dir / "usgsdem", real_transfers, batch.jobs);

    // A region: the block of quadrangles into one 4033 x 4033 heightmap with
    // its sidecar, and GDAL's pipeline for the same (from each quadrangle's
    // GeoTIFF, which GDAL reads; GDAL no longer reads SDTS); the exact join
    // at its own size, against reading every transfer and putting the
    // mosaic's bytes on the disk.
    const int side = quick ? 3 : 8;
    const fs::path region_dir = dir / "region";
    const std::vector<std::string> quadrangles = write_quadrangles(region_dir, side);
    const int region_runs = quick ? 1 : 3;
    std::vector<std::string> sized = {program, "-q", "-g", "--size=4033x4033", "-m", (dir / "region.png").string()};
    sized.insert(sized.end(), quadrangles.begin(), quadrangles.end());
    const Figures region_sized = measure(region_runs, sized, "/dev/null", "/dev/null", dir / "region.png");
    std::vector<std::string> native = {program, "-q", "-m", (dir / "native.r16").string()};
    native.insert(native.end(), quadrangles.begin(), quadrangles.end());
    const Figures region_native = measure(region_runs, native, "/dev/null", "/dev/null", dir / "native.r16");
    const std::uintmax_t native_bytes = fs::file_size(dir / "native.r16");
    const Figures region_floor = measure(
        region_runs,
        {"sh", "-c", std::string("cat \"$0\"/q*/q*cel0.ddf > /dev/null && head -c ").append(std::to_string(native_bytes)).append(
                         " /dev/zero > \"$1\" && sync \"$1\""),
         region_dir.string(), (dir / "zero").string()},
        "/dev/null", "/dev/null", dir / "zero");
    std::size_t largest_quadrangle = 0;
    for (const std::string& q : quadrangles)
        for (const auto& entry : fs::directory_iterator(q))
            if (entry.path().string().find("cel0") != std::string::npos)
                largest_quadrangle = std::max<std::size_t>(largest_quadrangle, fs::file_size(entry.path()));
    Figures gdal_region{0, 0};
    {
        std::vector<std::string> tifs = {program, "-q", "-f", "tif", "-o", (dir / "tifs").string()};
        tifs.insert(tifs.end(), quadrangles.begin(), quadrangles.end());
        run(tifs, "/dev/null", "/dev/null", 0);
        if (std::system("gdalwarp --version >/dev/null 2>&1") == 0)
            gdal_region = measure(
                region_runs,
                {"sh", "-c",
                 "mkdir -p \"$1\" && cd \"$1\" && gdalbuildvrt -q all.vrt \"$0\"/*.tif && gdalwarp -q -r bilinear -ts "
                 "4033 4033 all.vrt warped.tif && gdal_translate -q -ot UInt16 -scale warped.tif gdal.png",
                 (dir / "tifs").string(), (dir / "gdal_region").string()},
                "/dev/null", "/dev/null", dir / "gdal_region");
    }
    fs::remove_all(region_dir);
    // The same block across a zone boundary with a NAD83 column: resampled.
    const BeyondMemory beyond = beyond_memory(region_runs, program, dir, quick);
    const Continent far = continent(region_runs, program, dir);
    const std::vector<std::string> mixed_quadrangles = write_quadrangles(region_dir, side, true);
    std::vector<std::string> mixed = {program, "-q", "-g", "--size=4033x4033", "-m", (dir / "mixed.png").string()};
    mixed.insert(mixed.end(), mixed_quadrangles.begin(), mixed_quadrangles.end());
    const Figures region_mixed = measure(region_runs, mixed, "/dev/null", "/dev/null", dir / "mixed.png");
    fs::remove_all(region_dir);
    const TileFigures tiles = tile_figures(region_runs, program, dir / "region_tiles", side);
    const TerrainFigures terrain = terrain_figures(quick ? 1 : 3, program, dir, quick ? 2 : 4);

    std::printf("The dialogue, against its floors with the image put on the disk, as it puts it\n");
    std::printf("%-10s %12s %10s %14s %10s %10s %10s %10s %8s\n", "case", "cells", "wall ms", "cells/s", "peak MiB",
                "I/O ms", "design ms", "start ms", "ratio");
    for (const Case& c : cases)
        std::printf("%-10s %12.0f %10.2f %14.3g %10.1f %10.2f %10.2f %10.2f %8.2f\n", c.name, c.cells(),
                    c.program.seconds * 1e3, c.cells() / c.program.seconds, c.program.max_rss_kib / 1024.0,
                    c.durable_floor() * 1e3, c.design_floor() * 1e3, c.start.seconds * 1e3,
                    c.program.seconds / c.design_floor());
    std::printf("\nThe command line, over the folder of the two modules (read by name)\n");
    for (const Case& c : cases)
        std::printf("  %-10s %10.2f ms %10.1f MiB peak, its I/O floor with the image synced %7.2f ms; with --no-sync "
                    "%7.2f ms, its I/O floor %7.2f ms\n",
                    c.name, c.cli.seconds * 1e3, c.cli.max_rss_kib / 1024.0, c.durable_floor() * 1e3,
                    c.cli_unsynced.seconds * 1e3, c.floor() * 1e3);
    std::printf("\nThe command line's 16-bit PNG heightmap (-f png16)\n");
    for (const Case& c : cases) {
        std::printf("  %-10s %10.2f ms, %.2f x its TGA; %ju bytes, GDAL's PNG of the same heights ", c.name,
                    c.png16.seconds * 1e3, c.png16.seconds / c.cli.seconds, c.png_bytes);
        if (c.gdal_png_bytes)
            std::printf("%ju bytes\n", c.gdal_png_bytes);
        else
            std::printf("not measured (no gdal_translate)\n");
    }
    std::printf("\nThe command line's GeoTIFF (-f tif), and GDAL's cloud-optimised GeoTIFF of the same samples\n");
    for (const Case& c : cases) {
        std::printf("  %-10s %10.2f ms, %.2f x its TGA; %ju bytes; GDAL ", c.name, c.tif.seconds * 1e3,
                    c.tif.seconds / c.cli.seconds, c.tif_bytes);
        if (c.gdal_tif_bytes)
            std::printf("%.2f ms, %ju bytes\n", c.gdal_tif.seconds * 1e3, c.gdal_tif_bytes);
        else
            std::printf("not measured (no gdal_translate)\n");
    }
    std::printf("\nThe command line's picture (-f preview), and GDAL's hillshade, colour relief and HSV merge\n");
    for (const Case& c : cases) {
        std::printf("  %-10s %10.2f ms, %.2f x its png16; GDAL ", c.name, c.preview.seconds * 1e3,
                    c.preview.seconds / c.png16.seconds);
        if (c.gdal_preview.seconds > 0)
            std::printf("%.2f ms\n", c.gdal_preview.seconds * 1e3);
        else
            std::printf("not measured (no gdaldem, or no hsv_merge.py)\n");
    }
    std::printf("  smooth float ground (1391 x 1087): %.2f ms, %.2f x its TGA; %ju bytes", smooth.png16.seconds * 1e3,
                smooth.png16.seconds / smooth.tga.seconds, smooth.png_bytes);
    if (smooth.gdal_png_bytes)
        std::printf(", GDAL's PNG of the same heights %ju bytes", smooth.gdal_png_bytes);
    std::printf("\n");
    std::printf("  noisy ramp (32767 x 499):          %.2f ms, %.2f x its TGA; %ju bytes", ramp.png16.seconds * 1e3,
                ramp.png16.seconds / ramp.tga.seconds, ramp.png_bytes);
    if (ramp.gdal_png_bytes)
        std::printf(", GDAL's PNG of the same heights %ju bytes", ramp.gdal_png_bytes);
    std::printf("\n");

    std::printf("\nI/O floor (same run): cat of the cell-values module and head -c of the image size from /dev/zero;\n"
                "with the image synced: the same bytes written and put on the disk as the program does (--write);\n"
                "design floor: the synced I/O floor and a process writing 12 bytes a cell of fresh memory\n");
    for (const Case& c : cases)
        std::printf("  %-10s read %7.2f ms; write %7.2f ms, synced %7.2f ms; memory %7.2f ms, %6.1f MiB peak\n",
                    c.name, c.floor_read.seconds * 1e3, c.floor_write.seconds * 1e3,
                    c.floor_synced_write.seconds * 1e3, c.touch.seconds * 1e3, c.touch.max_rss_kib / 1024.0);

    std::printf("\nTerrain tiles (-f terrarium -m OUT.pmtiles) of a block of %zu quadrangles", terrain.quadrangles);
    if (terrain.measured)
        std::printf(", zooms %d to %d: %.2f ms, %.1f MiB peak; GDAL's gdalwarp, numpy and gdal2tiles %.2f ms, %.1f MiB peak\n",
                    terrain.min_zoom, terrain.max_zoom, terrain.ours.seconds * 1e3, terrain.ours.max_rss_kib / 1024.0,
                    terrain.gdal.seconds * 1e3, terrain.gdal.max_rss_kib / 1024.0);
    else
        std::printf(": GDAL's pipeline not measured (no gdalwarp, gdal2tiles.py or numpy)\n");
    const double n = batch_transfers;
    std::printf("\nBatch of %d real-size transfers, %d at a time\n", batch_transfers, batch.jobs);
    std::printf("  (a) one run, from folders            %8.1f transfers/s  %7.1f MiB peak\n",
                n / batch.folders.seconds, batch.folders.max_rss_kib / 1024.0);
    std::printf("  (b) one run, from .tar.gz archives   %8.1f transfers/s  %7.1f MiB peak\n",
                n / batch.archives.seconds, batch.archives.max_rss_kib / 1024.0);
    std::printf("  (c) a process per transfer, piped    %8.1f transfers/s\n", n / batch.scripted);
    std::printf("  (a) with --no-sync                   %8.1f transfers/s\n", n / batch.unsynced_folders.seconds);
    std::printf("  (a) as 16-bit PNG heightmaps         %8.1f transfers/s\n", n / batch.png_folders.seconds);
    std::printf("  (a) as GeoTIFFs                      %8.1f transfers/s\n", n / batch.tif_folders.seconds);
    std::printf("  one transfer on the command line     %8.1f MiB peak\n", batch.one.max_rss_kib / 1024.0);
    std::printf("  I/O floor: each module read, an image's bytes written, in threads: %.1f transfers/s\n",
                n / batch.io_floor);
    std::printf("  durable floors, each image on the disk before its rename:\n");
    std::printf("    a flush per file (fdatasync):                          %.1f transfers/s\n",
                n / batch.synced_io_floor);
    std::printf("    write-back per file, one syncfs per 32 files:           %.1f transfers/s\n",
                n / batch.range_then_group_floor);
    std::printf("    one syncfs per 32 files:                                %.1f transfers/s\n", n / batch.group_floor);
    if (batch.memory_scripted > 0)
        std::printf("  in memory (%s), the disk out of it: (a) %.1f, (b) %.1f, (c) %.1f transfers/s\n",
                    batch.memory_place.c_str(), n / batch.memory_folders, n / batch.memory_archives,
                    n / batch.memory_scripted);
    else
        std::printf("  in memory: not measured (no /dev/shm); the ratios of (a), (b) and (c) are the disk's\n");
    const Case& real = cases[0];
    const Case& big = cases[1];
    double rss_limit_mib = (12.0 * big.cells() + 16.0 * 1024 * 1024) / (1024.0 * 1024.0);
    double per_cell_real = (real.program.seconds - real.start.seconds) / real.cells();
    double per_cell_big = (big.program.seconds - big.start.seconds) / big.cells();
    char limit[96];
    std::printf("\nA region: %d x %d quadrangles (NAD27 / UTM 16N, void outside their outlines), %ju posts joined\n",
                side, side, native_bytes / 2);
    std::printf("  into 4033 x 4033 png16 with -g       %10.1f ms %8.1f MiB peak; GDAL's pipeline ", region_sized.seconds * 1e3,
                region_sized.max_rss_kib / 1024.0);
    if (gdal_region.seconds > 0)
        std::printf("%.1f ms\n", gdal_region.seconds * 1e3);
    else
        std::printf("not measured (no gdalwarp)\n");
    std::printf("  exact join at its own size, r16       %10.1f ms %8.1f MiB peak; I/O floor (synced) %.1f ms\n",
                region_native.seconds * 1e3, region_native.max_rss_kib / 1024.0, region_floor.seconds * 1e3);
    std::printf("  across zones 16 and 17, a NAD83 column, into 4033 x 4033 png16: %.1f ms %.1f MiB peak (resampled)\n",
                region_mixed.seconds * 1e3, region_mixed.max_rss_kib / 1024.0);
    report_beyond_memory(beyond);
    report_continent(far);
    std::printf("  Unreal tiles of 2017, %zu x %zu:        %10.1f ms %8.1f MiB peak; GDAL's pipeline ", tiles.across,
                tiles.down, tiles.tiles.seconds * 1e3, tiles.tiles.max_rss_kib / 1024.0);
    if (tiles.gdal.seconds > 0)
        std::printf("%.1f ms\n", tiles.gdal.seconds * 1e3);
    else
        std::printf("not measured (no gdalwarp)\n");
    std::printf("\nHow many jobs: the default -j against the best of -j 1, 2, 4, 8 and one per processor\n");
    for (auto [what, c] : {std::pair{"of the largest", &large_jobs}, std::pair{"real-size", &real_jobs}})
        std::printf("  %-18s default %8.1f ms, best %8.1f ms (%s)\n", what, c->default_seconds * 1e3,
                    c->best_seconds * 1e3, c->best.c_str());
    if (dem.measured) {
        std::printf("\nUSGS ASCII DEMs (GDAL's files, UTM 16N): a 1391 x 1087 one, and real-size ones, %d at a time\n",
                    batch.jobs);
        std::printf("  1391 x 1087 .dem to tif              %8.1f ms, GDAL's COG %8.1f ms\n", dem.tif.seconds * 1e3,
                    dem.gdal_cog.seconds * 1e3);
        std::printf("  batch of %zu real-size .dem           %8.1f a second, as many transfers %8.1f a second\n",
                    dem.dems, static_cast<double>(dem.dems) / dem.dem_batch.seconds,
                    static_cast<double>(dem.dems) / dem.sdts_batch.seconds);
    } else {
        std::printf("\nUSGS ASCII DEMs: not measured (no gdal_translate)\n");
    }
    std::printf("\nTargets\n");
    double design_ratio = big.program.seconds / big.design_floor();
    target("largest: wall / design floor", design_ratio, "", design_ratio <= 1.5, "at most 1.5, aim 1.2");
    double io_ratio = big.program.seconds / big.durable_floor();
    target("largest: wall / I/O floor", io_ratio, "", io_ratio <= 2.5, "at most 2.5, aim 2.0");
    double rss = big.program.max_rss_kib / 1024.0;
    std::snprintf(limit, sizeof limit, "at most %.1f MiB = 12 B/cell + 16 MiB", rss_limit_mib);
    target("largest: peak resident memory", rss, "MiB", rss <= rss_limit_mib, limit);
    target("real-size: wall", real.program.seconds * 1e3, "ms", real.program.seconds < 5e-3, "under 5 ms");
    double growth = per_cell_big / per_cell_real;
    target("per cell after start: largest / real-size", growth, "", growth <= 1.5, "at most 1.5");
    const double cli_ratio = big.cli_unsynced.seconds / big.floor();
    target("largest, command line: --no-sync / I/O floor", cli_ratio, "", cli_ratio <= 1.3, "at most 1.3");
    const double cli_synced_ratio = big.cli.seconds / big.durable_floor();
    target("largest, command line: wall / synced I/O floor", cli_synced_ratio, "", cli_synced_ratio <= 1.3,
           "at most 1.3");
    const double cli_rss = big.cli.max_rss_kib / 1024.0, cli_rss_limit = (3.0 * big.cells()) / (1024.0 * 1024.0) + 16.0;
    std::snprintf(limit, sizeof limit, "at most %.1f MiB = 3 B/cell + 16 MiB", cli_rss_limit);
    target("largest, command line: peak resident memory", cli_rss, "MiB", cli_rss <= cli_rss_limit, limit);
    const double png_ratio = big.png16.seconds / big.cli.seconds;
    target("largest: png16 / tga time", png_ratio, "", png_ratio <= 1.5, "at most 1.5");
    if (big.gdal_png_bytes) {
        const double size_ratio = static_cast<double>(big.png_bytes) / static_cast<double>(big.gdal_png_bytes);
        target("largest: PNG size / GDAL's PNG size", size_ratio, "", size_ratio <= 1.05, "at most 1.05");
    }
    if (big.gdal_tif_bytes) {
        const double time_ratio = big.tif.seconds / big.gdal_tif.seconds;
        target("largest: tif / GDAL's COG time", time_ratio, "", time_ratio <= 0.5, "at most 0.5");
        const double size_ratio = static_cast<double>(big.tif_bytes) / static_cast<double>(big.gdal_tif_bytes);
        target("largest: tif size / GDAL's COG size", size_ratio, "", size_ratio <= 1.05, "at most 1.05");
    }
    const double real_tif = real.tif.seconds / real.cli.seconds;
    target("real-size: tif / tga time", real_tif, "", real_tif <= 1.5, "at most 1.5");
    const double preview_ratio = big.preview.seconds / big.png16.seconds;
    target("largest: preview / png16 time", preview_ratio, "", preview_ratio <= 1.5, "at most 1.5");
    if (big.gdal_preview.seconds > 0) {
        const double ratio = big.preview.seconds / big.gdal_preview.seconds;
        target("largest: preview / GDAL's three commands' time", ratio, "", ratio <= 0.2, "at most 0.2");
    } else {
        std::printf("  %-44s not measured: no gdaldem or hsv_merge.py\n", "largest: preview / GDAL's three commands' time");
    }
    const double smooth_ratio = smooth.png16.seconds / smooth.tga.seconds;
    target("smooth float ground: png16 / tga time", smooth_ratio, "", smooth_ratio <= 1.5, "at most 1.5");
    if (smooth.gdal_png_bytes) {
        const double size_ratio = static_cast<double>(smooth.png_bytes) / static_cast<double>(smooth.gdal_png_bytes);
        target("smooth float ground: PNG size / GDAL's", size_ratio, "", size_ratio <= 1.05, "at most 1.05");
    }
    const double ramp_ratio = ramp.png16.seconds / ramp.tga.seconds;
    target("noisy ramp: png16 / tga time", ramp_ratio, "", ramp_ratio <= 1.5, "at most 1.5");
    if (ramp.gdal_png_bytes) {
        const double size_ratio = static_cast<double>(ramp.png_bytes) / static_cast<double>(ramp.gdal_png_bytes);
        target("noisy ramp: PNG size / GDAL's", size_ratio, "", size_ratio <= 1.05, "at most 1.05");
    }
    // Where there is a file system in memory, (a), (b) and (c) as they
    // run there: on the disk all three go at its speed.
    const bool in_memory = batch.memory_scripted > 0;
    const double a_ratio = in_memory ? batch.memory_scripted / batch.memory_folders : batch.scripted / batch.folders.seconds;
    const double b_ratio =
        in_memory ? batch.memory_scripted / batch.memory_archives : batch.scripted / batch.archives.seconds;
    target(in_memory ? "batch, in memory: (a) / (c) transfers per second" : "batch: (a) / (c) transfers per second",
           a_ratio, "", a_ratio >= 3.0, "at least 3");
    const double floor_ratio = batch.io_floor / batch.unsynced_folders.seconds;
    target("batch: (a) --no-sync / the batch's I/O floor", floor_ratio, "", floor_ratio >= 0.5, "at least 0.5");
    const double durable_ratio = batch.fastest_durable_floor() / batch.folders.seconds;
    target("batch: (a) / the fastest durable floor", durable_ratio, "", durable_ratio >= 0.8, "at least 0.8");
    for (auto [what, c] : {std::pair{"jobs: the largest, default / best", &large_jobs},
                           std::pair{"jobs: real-size, default / best", &real_jobs}}) {
        const double ratio = c->default_seconds / c->best_seconds;
        target(what, ratio, "", ratio <= 1.1, "at most 1.1");
    }
    target(in_memory ? "batch, in memory: (b) / (c) transfers per second" : "batch: (b) / (c) transfers per second",
           b_ratio, "", b_ratio >= 1.5, "at least 1.5");
    const double tif_ratio = batch.folders.seconds / batch.tif_folders.seconds;
    target("batch: as GeoTIFFs / as TGAs, transfers per second", tif_ratio, "", tif_ratio >= 0.5, "at least 0.5");
    const double batch_rss = batch.folders.max_rss_kib / 1024.0;
    const double batch_rss_limit = batch.jobs * (batch.one.max_rss_kib / 1024.0) + 16.0;
    std::snprintf(limit, sizeof limit, "at most %.1f MiB = %d jobs x one + 16 MiB", batch_rss_limit, batch.jobs);
    target("batch: (a) peak resident memory", batch_rss, "MiB", batch_rss <= batch_rss_limit, limit);
    if (gdal_region.seconds > 0) {
        const double ratio = region_sized.seconds / gdal_region.seconds;
        target("region: 4033 mosaic / GDAL's pipeline time", ratio, "", ratio <= 0.2, "at most 0.2");
    }
    if (tiles.gdal.seconds > 0) {
        const double ratio = tiles.tiles.seconds / tiles.gdal.seconds;
        target("region: Unreal tiles of 2017 / GDAL's pipeline time", ratio, "", ratio <= 0.2, "at most 0.2");
    } else {
        std::printf("  %-44s not measured: no gdalwarp\n", "region: Unreal tiles of 2017 / GDAL's pipeline time");
    }
    const double join_ratio = region_floor.seconds / region_native.seconds;
    target("region: exact join / the I/O floor, rate", join_ratio, "", join_ratio >= 0.5, "at least 0.5");
    const double region_rss = region_native.max_rss_kib / 1024.0;
    const double region_rss_limit =
        (4.0 * static_cast<double>(native_bytes / 2) + 4.0 * static_cast<double>(largest_quadrangle)) / (1024.0 * 1024.0) +
        64;
    std::snprintf(limit, sizeof limit, "at most %.1f MiB = 4 B/post + 64 MiB + one transfer", region_rss_limit);
    target("region: exact join's peak resident memory", region_rss, "MiB", region_rss <= region_rss_limit, limit);
    targets_beyond_memory(beyond);
    targets_continent(far);
    if (terrain.measured) {
        const double ratio = terrain.ours.seconds / terrain.gdal.seconds;
        target("terrain tiles / GDAL's pipeline time", ratio, "", ratio <= 1.0 / 3, "at most 1/3");
    }
    if (dem.measured) {
        const double cog_ratio = dem.tif.seconds / dem.gdal_cog.seconds;
        target(".dem: tif / GDAL's COG time", cog_ratio, "", cog_ratio <= 1.0 / 3, "at most 1/3");
        const double rate_ratio = dem.sdts_batch.seconds / dem.dem_batch.seconds;
        target("batch: .dem / transfers per second", rate_ratio, "", rate_ratio >= 0.8, "at least 0.8");
    }
    fs::remove_all(dir);
    if (!all_held)
        std::printf("\nAt least one target was missed.\n");
    return check && !all_held ? 1 : 0;
}
