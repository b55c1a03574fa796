// quorvel: converts one 7.5-minute SDTS DEM transfer (its layer-definition
// module and its cell-values module) into a 24-bit uncompressed TGA heightmap.
//
// The whole conversion is one object: the constructor runs it from the banner
// to the last byte of the image, the destructor closes the files, releases the
// grids and ends the dialogue.
#ifndef QUORVEL_H
#define QUORVEL_H

#include "platform/heap_tuning.h"
#include "platform/failure.h"
#include "platform/image_file.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

class quorvel {
public:
    typedef unsigned char BYTE;

    // The 18-byte header of an uncompressed true-colour TGA image, written
    // field by field in this order.
    typedef struct _TgaHeader {
        BYTE IDLengthByte;
        BYTE ColorMapTypeByte;
        BYTE ImageTypeByte;
        BYTE CMapStartByte1;
        BYTE CMapStartByte2;
        BYTE CMapLengthByte1;
        BYTE CMapLengthByte2;
        BYTE CMapDepthByte;
        BYTE XOffsetByte1;
        BYTE XOffsetByte2;
        BYTE YOffsetByte1;
        BYTE YOffsetByte2;
        BYTE WidthByte1;
        BYTE WidthByte2;
        BYTE HeightByte1;
        BYTE HeightByte2;
        BYTE PixelDepthByte;
        BYTE ImageDescriptorByte;
    } TGAHEADER;

    // A row table of nrows rows, each its own allocation of ncols cells,
    // addressed grid[row][column].
    typedef std::unique_ptr<int32_t[]> Row;
    typedef std::vector<Row> Grid;

    // Why a run stopped: a damaged or foreign module, the end of standard
    // input at a prompt, a failed write. The message names the file.
    using failure = ::Failure;

    // Files held in memory instead of on disk, by name (tests and the fuzzer).
    typedef std::map<std::string, std::string> MemoryFiles;

    // Where the dialogue goes and where the files live. The default is the
    // program as a user runs it: the console and the file system.
    struct Io {
        std::istream& in = std::cin;
        std::ostream& out = std::cout;
        MemoryFiles* files = nullptr;
        std::ostream& err = std::cerr; // why a name could not be opened, for scripts
        // Every sample through ReadOneByte, never straight from the read
        // block: the plain path the fuzz target holds the block path to.
        bool byte_by_byte = false;
    };

    quorvel() : quorvel(Io{}) {}
    explicit quorvel(Io io);
    ~quorvel();
    quorvel(const quorvel&) = delete;
    quorvel& operator=(const quorvel&) = delete;

    void ContainerFunction();

    // Console dialogue and file opening.
    void Write_Banner();
    void Open_ldef_ForInput(std::istream& someFile, std::string& somefileBuffer);
    void OpenForInput(std::istream& someFile, std::string& somefileBuffer);
    void OpenForOutput(std::ostream& otherFile, std::string& outfileBuffer);

    // Field-reading primitives over infile1.
    BYTE ReadOneByte(std::istream& someFile);
    void strip(std::istream& someFile, long ddr_bytes);
    int16_t get_length(std::istream& someFile, int16_t byte_number);
    int16_t get_target(std::istream& someFile);
    static uint16_t LittleEndian(BYTE first, BYTE second);
    // The decimal conversion both number readers share.
    static int16_t decimal_value(const char* chars, int count);
    static int32_t wide_decimal_value(const char* chars, int count);

    // Module readers.
    void get_rows_cols2();
    void strip_cel0_ddr();
    void get_data(int16_t row_index);

    // Elevation grids.
    void setup_array(int16_t number_rows, int16_t number_columns);
    void allocate(Grid& tempArray, int16_t rows, int16_t columns);
    void allocate2(Grid& tempArray, int16_t rows, int16_t columns);
    void add_row(int16_t row);
    void rows_in_place();
    void de_allocate(Grid& tempArray, int16_t rows);
    void de_allocate2(Grid& tempArray, int16_t rows);

    // Colour map and reorientation.
    void get_slope(int16_t max_elevation, int16_t min_elevation);
    void process_array(float colormap_slope, float colormap_intercept);

    // TGA output.
    void WriteHeaderData(std::ostream& outfile1, int16_t r, int16_t c);
    void Write_to_File(std::ostream& outfile1, int16_t r, int16_t c, const Grid& some_array);

    // The reason the first write of the dialogue failed, 0 while none has.
    static int screen_error;

    // Read-only views for the tests.
    const Grid& raw() const { return raw_array; }
    const Grid& processed() const { return processed_array; }
    const Grid& mirror() const { return mirror_array; }
    int16_t rows() const { return nrows; }
    int16_t cols() const { return ncols; }
    int16_t highest() const { return max_elevation; }
    int16_t lowest() const { return min_elevation; }
    float slope() const { return colormap_slope; }
    float intercept() const { return colormap_intercept; }

private:
    Grid raw_array;
    Grid processed_array;
    Grid mirror_array;
    std::string infileBuffer;
    std::string ldef_fileBuffer;
    std::string outfileBuffer;
    int16_t ddr_bytes = 0;
    int16_t record_bytes = 0;
    int16_t data_pointer = 0;
    int16_t data_elements = 0;
    int16_t data_offset = 0;
    int16_t nrows = 0;
    int16_t ncols = 0;
    int16_t row_index = 0;
    int16_t max_elevation = 0;
    int16_t min_elevation = 9000;
    int16_t elevrange = 0;
    float colormap_slope = 0;
    float colormap_intercept = 0;
    int16_t elevation_value = 0;
    BYTE lowByte = 0;
    BYTE highByte = 0;
    BYTE leader_id = 0;
    BYTE tempchar = 0;
    int32_t target_value = 0; // the last get_target's digits, before they are cut to 16 bits
    std::unique_ptr<GridHeap> grid_heap; // the allocator tuned for the grids until every row is in them
    std::istream infile1{nullptr};
    std::ostream outfile1{nullptr};

    // What the streams read from and write to.
    struct memory_input : std::streambuf {
        explicit memory_input(const std::string& bytes);
    };
    Io io;
    std::filebuf infile_disk;
    std::filebuf outfile_disk; // a FIFO or device named as the image
    ImageFile image_file;      // the image, written beside its name
    std::unique_ptr<memory_input> infile_memory;
    std::unique_ptr<std::stringbuf> outfile_memory;
    // File buffers whose bytes are left as they are until read or written:
    // a vector would clear them first, in every conversion of a batch.
    struct FileBuffer {
        explicit FileBuffer(std::size_t n) : bytes(new char[n]), length(n) {}
        char* data() { return bytes.get(); }
        std::size_t size() const { return length; }
        std::unique_ptr<char[]> bytes;
        std::size_t length;
    };
    FileBuffer read_buffer;
    FileBuffer write_buffer;
    const BYTE* in_next = nullptr; // the unread part of read_buffer
    const BYTE* in_end = nullptr;

    // Which part of which module is being read, for the end-of-file message.
    enum class Stage { ldef_row_count, ldef_column_count, cel0_ddr, cel0_rows };
    Stage stage = Stage::ldef_row_count;

    // Each open says why it failed in `why` when given one.
    bool open_input(std::istream& someFile, const std::string& name, std::string* why = nullptr);
    void close_input(std::istream& someFile);
    bool open_output(std::ostream& otherFile, const std::string& name, std::string* why = nullptr);
    bool is_a_module(const std::string& name, std::string* why) const;
    void cannot_open(const std::string& name, const char* what, const std::string& why);
    bool close_output(std::ostream& otherFile);
    void finish_output();
    void ask_until_open(std::istream& someFile, std::string& buffer, const char* head, const char* example,
                        const char* what);
    void read_name(std::string& buffer, const char* what);
    void wait_for_key(const char* line);
    void flush_screen();
    [[noreturn]] void end_of_file() const;
    [[noreturn]] void not_30m_layout() const;
    void refill(std::istream& someFile);
    void read_last_entry(int entry_before_base);
    void expect_a_sample_a_column();
    void read_samples();
    void read_terminator();
    void expect_end_of_module();
};

#endif
