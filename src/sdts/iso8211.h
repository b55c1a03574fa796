// The ISO 8211 reader of the command line, driven by each module's own
// descriptions: the data descriptive record (DDR) is parsed once into one
// definition per field (its tag, its name, its subfields' labels and
// formats), then the data records are read one at a time, their fields found
// by tag and their subfields by label. It works on the module's bytes in
// memory: a field is a view of them, never a copy.
//
// The layout, as ISO/IEC 8211 has it: every record starts with a 24-byte
// leader (the record's length in 5 digits, the leader identifier at byte 6,
// the base address of the field area at bytes 12 to 16, and the sizes of a
// directory entry's field length, field position and tag at bytes 20, 21 and
// 23), then the directory, one entry per field up to a field terminator
// (0x1E), then the fields, each closed by a field terminator. A data record
// whose leader identifier is 'R' lends its leader and directory to every
// record after it: those are their field areas alone.
#ifndef QUORVEL_ISO8211_H
#define QUORVEL_ISO8211_H

#include "platform/failure.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace iso8211 {

// A module that ends before a record does, as a cut download does.
struct truncated : Failure {
    using Failure::Failure;
};

constexpr char unit_terminator = 0x1F;
constexpr char field_terminator = 0x1E;

// One subfield as the DDR's format controls describe it: A (text), I
// (integer as text), R (real as text), S, C, or B (binary, `width` bits). A
// text subfield of width 0 runs to the next unit or field terminator.
struct SubfieldDefinition {
    std::string label;
    char type = 'A';
    std::size_t width = 0; // characters, or bits for B
};

struct FieldDefinition {
    std::string tag, name;
    bool repeating = false; // the labels began with '*': the subfields repeat to the field's end
    std::vector<SubfieldDefinition> subfields;
};

// A field of a data record: its bytes without the field terminator.
struct Field {
    std::string_view tag, data;
    const FieldDefinition* definition = nullptr; // null when the DDR does not describe it
};

struct Record {
    std::size_t number = 0; // 1 for the first data record
    std::vector<Field> fields;
    const Field* find(std::string_view tag) const;
};

class Module {
public:
    // Reads the DDR of `bytes` (kept by the caller for the module's life);
    // `name` is what the messages call the module. Throws `truncated` when the
    // module ends inside it, Failure when there is no DDR this reader
    // can use.
    Module(std::string_view bytes, std::string name);

    const std::string& name() const { return module_name; }
    const FieldDefinition* definition(std::string_view tag) const;

    // The next data record into `record`: false at the end of the module;
    // throws `truncated` when the module ends inside it, Failure
    // when it is damaged.
    bool next(Record& record);

    // Once next() has read the first data record alone: how many records
    // the module holds when every one after the first stands at a fixed
    // distance from the one before, filling the module to its end (the
    // field areas after an 'R' record, or records each as long as the
    // first); 0 otherwise.
    std::size_t fixed_records() const;
    // Record `number` (2 to fixed_records()) as next() would read it, from
    // any thread and in any order; false when its leader and directory are
    // not the first's byte for byte, so that only next() may read it.
    bool record_at(std::size_t number, Record& record) const;

    // A subfield's value, by label, as text (surrounding spaces kept), as an
    // integer or as a real; the first of a repeating field's values. Throws
    // Failure naming the module, the record and the field when the
    // field has no such subfield or ends before it, or the value is not a
    // number.
    std::string_view text(const Record& record, const Field& field, std::string_view label) const;
    long long integer(const Record& record, const Field& field, std::string_view label) const;
    double real(const Record& record, const Field& field, std::string_view label) const;

    // "NAME: record N: field TAG " and what is wrong, for the messages.
    [[noreturn]] void fail(const Record& record, const Field& field, const std::string& what) const;

private:
    struct Entry {
        std::string_view tag;
        std::size_t position, length;
        const FieldDefinition* definition;
    };
    bool read_directory(std::size_t at, std::size_t& length, std::size_t& base, std::vector<Entry>& entries,
                        char& leader_id) const;
    void fields_of(std::size_t field_area, Record& record) const;

    std::string_view bytes;
    std::string module_name;
    std::vector<FieldDefinition> definitions;
    std::size_t at = 0;            // where the next record starts
    std::size_t records_read = 0;
    bool reused = false;           // the directory of an 'R' record holds for the rest
    std::vector<Entry> directory;  // the last record's
    std::size_t field_area_length = 0;
    std::size_t first_at = 0, first_length = 0, first_base = 0; // the first data record's place and sizes
};

// A value from a module as a message shows it: its control characters
// escaped as in C, at most 40 characters of it, so that a message is one
// line however damaged the module.
std::string shown(std::string_view value);

// A format control list, "(A,I,3A,2(I(5),R))", as one type and width per
// subfield; false when it cannot be read.
bool expand_formats(std::string_view formats, std::vector<SubfieldDefinition>& into);

} // namespace iso8211

#endif
