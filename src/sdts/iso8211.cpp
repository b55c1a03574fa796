// The ISO 8211 reader: the DDR's field definitions, then the data records.
#include "sdts/iso8211.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace iso8211 {

namespace {

using failure = Failure;

// `count` digits at `at`; false where any is not a digit or the bytes end.
bool digits(std::string_view bytes, std::size_t at, std::size_t count, std::size_t& value)
{
    // The bounds are tested before any byte is read, and by subtraction only once `at` is known to
    // lie within the bytes, so nothing wraps.
    if (count == 0 || at > bytes.size() || count > bytes.size() - at)
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9')
            return false;
        // No overflow test is needed: the callers ask for at most nine digits, the longest a
        // one-digit size can name.
        value = value * 10 + static_cast<std::size_t>(bytes[i] - '0');
    }
    return true;
}

// Empty parts are kept, so "a!!b" gives three and an empty text gives one; the constructor relies
// on parts[0] being there. The parts are views into `text`, not copies.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// A count or width in the format controls: digits, or none for 1.
std::size_t number_at(std::string_view text, std::size_t& i, std::size_t otherwise)
{
    // Reading stops once the value reaches a million, leaving further digits unread: of "12345678"
    // it takes 1234567 and leaves `i` on the 8. Such a value is past the repeat limit, and as a
    // width it fails for want of the ')'.
    std::size_t value = 0, start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 1000000)
        value = value * 10 + static_cast<std::size_t>(text[i++] - '0');
    // `otherwise` stands in only where no digit stood; a written 0 comes back as 0, which both
    // callers refuse.
    return i == start ? otherwise : value;
}

// The items of a list up to its closing parenthesis (or the end), expanded.
bool expand_list(std::string_view text, std::size_t& i, int depth, std::vector<SubfieldDefinition>& into)
{
    // Bounds the recursion, one level for each nested parenthesis, on damaged controls.
    if (depth > 8)
        return false;
    // The closing parenthesis is left unread, so that the caller can tell a closed list from one
    // that ran off the end.
    while (i < text.size() && text[i] != ')') {
        if (text[i] == ',' || text[i] == ' ') {
            ++i;
            continue;
        }
        // A repeat count applies to the one item after it, a single format or a whole list:
        // "2(A,I(3))" gives A, I(3), A, I(3).
        const std::size_t repeat = number_at(text, i, 1);
        if (repeat == 0 || repeat > 100000 || i >= text.size())
            return false;
        std::vector<SubfieldDefinition> item;
        if (text[i] == '(') {
            ++i;
            if (!expand_list(text, i, depth + 1, item) || i >= text.size())
                return false;
            ++i; // its ')'
        } else {
            SubfieldDefinition s;
            s.type = text[i++];
            if (s.type == 'b') { // b1n, b2n: an unsigned or signed integer of n bytes
                // The kind a digit 1 to 5 (unsigned, signed, fixed point,
                // floating, complex), the width 1, 2, 4 or 8 bytes.
                if (i + 2 > text.size() || text[i] < '1' || text[i] > '5' ||
                    std::string_view("1248").find(text[i + 1]) == std::string_view::npos)
                    return false;
                // Brought to the same form as B(n), whose width is in bits: "b12" becomes B with
                // width 16, just as "B(16)" does. The kind digit is checked but not kept.
                s.type = 'B';
                s.width = 8 * static_cast<std::size_t>(text[i + 1] - '0');
                i += 2;
            } else if (i < text.size() && text[i] == '(') {
                ++i;
                s.width = number_at(text, i, 0);
                if (i >= text.size() || text[i] != ')' || s.width == 0)
                    return false;
                ++i;
            }
            // Both ways of writing a format end here. Bit widths must be whole bytes, since text()
            // divides them by 8 to step through the data: B(12) is refused.
            if (std::string_view("AIRSCB").find(s.type) == std::string_view::npos ||
                (s.type == 'B' && (s.width == 0 || s.width % 8 != 0)))
                return false;
            item.push_back(s);
        }
        for (std::size_t r = 0; r < repeat; ++r) {
            // Tested before each copy, because nested repeats multiply: in "1000(1000(A))" the
            // inner list yields 1000 items and the outer one is refused at its 101st round, not
            // after a million.
            if (into.size() + item.size() > 100000)
                return false;
            into.insert(into.end(), item.begin(), item.end());
        }
    }
    return true;
}

} // namespace

// Makes bytes from a module fit for a message: control characters become octal escapes, as \037
// for the unit separator 0x1F, and anything past 40 bytes is cut and marked with dots.
std::string shown(std::string_view value)
{
    std::string text;
    for (std::size_t i = 0; i < value.size() && i < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != 0x7F) {
            text += value[i];
        } else {
            // Room for the backslash, three digits and the closing zero; the unsigned `c` is what
            // keeps it to three digits.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            text += octal;
        }
    }
    return value.size() > 40 ? text + "..." : text;
}

// Reads one parenthesised list, blanks allowed before it; text after its closing parenthesis is
// not looked at. On failure `into` may already hold some of the items.
bool expand_formats(std::string_view formats, std::vector<SubfieldDefinition>& into)
{
    std::size_t i = 0;
    while (i < formats.size() && formats[i] == ' ')
        ++i;
    if (i >= formats.size() || formats[i] != '(')
        return false;
    ++i;
    if (!expand_list(formats, i, 0, into) || i >= formats.size() || formats[i] != ')')
        return false;
    return !into.empty();
}

// The first field of that tag; later ones of the same tag are reached only through `fields`. The
// pointer is into the record, so reading another record into it ends its use.
const Field* Record::find(std::string_view tag) const
{
    for (const Field& f : fields)
        if (f.tag == tag)
            return &f;
    return nullptr;
}

// The leader and directory of the record at `at`.
bool Module::read_directory(std::size_t at, std::size_t& length, std::size_t& base, std::vector<Entry>& entries,
                            char& leader_id) const
{
    // Each test guards the next: the length must fit the bytes left before the base is compared
    // with it, and the base must be in range before the terminator that closes the directory is
    // read.
    std::size_t length_size = 0, position_size = 0, tag_size = 0;
    if (!digits(bytes, at, 5, length) || length < 25 || length > bytes.size() - at || !digits(bytes, at + 12, 5, base) ||
        base < 25 || base > length || !digits(bytes, at + 20, 1, length_size) ||
        !digits(bytes, at + 21, 1, position_size) || !digits(bytes, at + 23, 1, tag_size) || tag_size == 0 ||
        length_size == 0 || position_size == 0 || bytes[at + base - 1] != field_terminator)
        return false;
    leader_id = bytes[at + 6];
    entries.clear();
    // With a tag of 4 digits or letters, a length of 3 and a position of 4, an entry takes 11
    // bytes; two of them after the 24-byte leader end at 46, so the base must be 47.
    const std::size_t entry_size = tag_size + length_size + position_size;
    std::size_t entry = at + 24;
    for (; entry + entry_size <= at + base - 1; entry += entry_size) {
        Entry e{bytes.substr(entry, tag_size), 0, 0, nullptr};
        // Positions count from the base of the field area. The position is checked first, so that
        // the room left for the length cannot wrap; fields_of() cuts the data without checking
        // again.
        if (!digits(bytes, entry + tag_size, length_size, e.length) ||
            !digits(bytes, entry + tag_size + length_size, position_size, e.position) ||
            e.position > length - base || e.length > length - base - e.position)
            return false;
        entries.push_back(e);
    }
    // Bytes left over that make no whole entry mean the sizes in the leader do not fit this
    // directory.
    return entry == at + base - 1 && !entries.empty();
}

// Reads the descriptive record into `definitions` and leaves `at` on the first data record. The
// views kept point into `module_bytes`, which must outlive the module and its records.
Module::Module(std::string_view module_bytes, std::string name) : bytes(module_bytes), module_name(std::move(name))
{
    const failure no_ddr(module_name + ": not an ISO 8211 module this program can read (its data descriptive record is damaged)");
    std::size_t length = 0, base = 0, control_length = 0;
    // Tested ahead of read_directory(), which answers false for a short record and a damaged one
    // alike; here a module cut short gets its own kind of failure.
    if (bytes.size() < 24 || (digits(bytes, 0, 5, length) && length > bytes.size()))
        throw truncated(module_name + ": the module ends inside its data descriptive record");
    char leader_id = 0;
    std::vector<Entry> entries;
    if (!read_directory(0, length, base, entries, leader_id) || leader_id != 'L' ||
        !digits(bytes, 10, 2, control_length))
        throw no_ddr;
    for (const Entry& e : entries) {
        std::string_view field = bytes.substr(base + e.position, e.length);
        if (!field.empty() && field.back() == field_terminator)
            field.remove_suffix(1);
        // Without this the substr() below would throw an exception of its own for a field shorter
        // than its controls.
        if (field.size() < control_length)
            throw no_ddr;
        // The field controls, then the name, the labels and the formats, each
        // closed by a unit terminator (the file control field 0000 and the
        // record identifier 0001 have neither labels nor formats).
        std::vector<std::string_view> parts = split(field.substr(control_length), unit_terminator);
        FieldDefinition d;
        d.tag = std::string(e.tag);
        d.name = std::string(parts[0]);
        std::string_view labels = parts.size() > 1 ? parts[1] : std::string_view();
        std::string_view formats = parts.size() > 2 ? parts[2] : std::string_view();
        if (!labels.empty() && labels[0] == '*') {
            d.repeating = true;
            labels.remove_prefix(1);
        }
        // A field without labels keeps no subfields, and its formats are not read; text() then
        // finds no label in it.
        if (!labels.empty()) {
            std::vector<SubfieldDefinition> kinds;
            if (!expand_formats(formats, kinds))
                throw failure(module_name + ": field " + shown(d.tag) + ": the format controls '" + shown(formats) +
                              "' cannot be read");
            std::vector<std::string_view> names = split(labels, '!');
            if (names.size() != kinds.size())
                throw failure(module_name + ": field " + shown(d.tag) + ": " + std::to_string(names.size()) +
                              " subfields but " + std::to_string(kinds.size()) + " formats");
            for (std::size_t k = 0; k < names.size(); ++k) {
                kinds[k].label = std::string(names[k]);
                d.subfields.push_back(kinds[k]);
            }
        }
        // Directory entries and fields point into this vector, which is complete before the first
        // record is read.
        definitions.push_back(std::move(d));
    }
    at = length;
}

// Null for a tag not described. next() accepts such a field, and only reading a subfield of it in
// text() fails.
const FieldDefinition* Module::definition(std::string_view tag) const
{
    for (const FieldDefinition& d : definitions)
        if (d.tag == tag)
            return &d;
    return nullptr;
}

// Cuts one field area by the current directory, for records with a directory of their own and
// those without. The caller must have made sure that the area lies within the bytes.
void Module::fields_of(std::size_t field_area, Record& record) const
{
    record.fields.clear();
    for (const Entry& e : directory) {
        std::string_view data = bytes.substr(field_area + e.position, e.length);
        if (!data.empty() && data.back() == field_terminator)
            data.remove_suffix(1);
        record.fields.push_back({e.tag, data, e.definition});
    }
}

// False only at the end of the bytes; a record cut short or damaged throws. The fields handed out
// are views into the module's bytes.
bool Module::next(Record& record)
{
    if (at >= bytes.size())
        return false;
    record.number = ++records_read;
    auto where = [&] { return module_name + ": record " + std::to_string(record.number); };
    if (reused) {
        // A field area alone, laid out as the 'R' record's.
        if (field_area_length > bytes.size() - at)
            throw truncated(where() + " ends before its " + std::to_string(field_area_length) + " bytes");
        fields_of(at, record);
        at += field_area_length;
        return true;
    }
    std::size_t length = 0, base = 0;
    char leader_id = 0;
    if (bytes.size() - at < 24 || (digits(bytes, at, 5, length) && length > bytes.size() - at))
        throw truncated(where() + " ends before the module's end");
    if (!read_directory(at, length, base, directory, leader_id))
        throw failure(where() + ": the leader or directory is damaged");
    // Looked up once for each directory; records that reuse it take the definitions along with the
    // entries.
    for (Entry& e : directory)
        e.definition = definition(e.tag);
    fields_of(at + base, record);
    // From here on the records have neither leader nor directory: after an 'R' record of length
    // 200 and base 60, each is 140 bytes.
    if (leader_id == 'R') {
        reused = true;
        field_area_length = length - base;
    }
    // Kept for fixed_records() and record_at(), which measure and compare later records against
    // the first.
    if (record.number == 1) {
        first_at = at;
        first_length = length;
        first_base = base;
    }
    at += length;
    return true;
}

// Answers only right after the first next(), while `at` is on the second record. With a stride of
// 100 and 900 bytes left it gives 10, with 950 left 0. The count rests on sizes alone; record_at()
// checks each leader.
std::size_t Module::fixed_records() const
{
    if (records_read != 1)
        return 0;
    const std::size_t stride = reused ? field_area_length : first_length, rest = bytes.size() - at;
    return stride == 0 || rest % stride != 0 ? 0 : 1 + rest / stride;
}

// Reads a record out of turn without moving `at`, which must still be where the first next() left
// it. `number` counts from 1 and must not pass fixed_records(). On false the record has its new
// number but its former fields.
bool Module::record_at(std::size_t number, Record& record) const
{
    const std::size_t stride = reused ? field_area_length : first_length;
    // `at` is the start of record 2: with `at` 500 and a stride of 100, record 3 starts at 600.
    const std::size_t start = at + (number - 2) * stride;
    record.number = number;
    if (reused) {
        fields_of(start, record);
        return true;
    }
    // The same leader and directory read the same way: the same lengths,
    // positions and tags, so the first record's directory holds for it.
    if (bytes.compare(start, first_base, bytes.substr(first_at, first_base)) != 0)
        return false;
    fields_of(start + first_base, record);
    return true;
}

void Module::fail(const Record& record, const Field& field, const std::string& what) const
{
    throw failure(module_name + ": record " + std::to_string(record.number) + ": field " + shown(field.tag) + " " +
                  what);
}

// Walks the subfields from the first, since where one starts depends on the lengths of those
// before it. In a repeating field only the first repetition is reached.
std::string_view Module::text(const Record& record, const Field& field, std::string_view label) const
{
    const FieldDefinition* d = field.definition;
    if (!d)
        fail(record, field, "is not described by the module's data descriptive record");
    std::size_t i = 0;
    for (const SubfieldDefinition& s : d->subfields) {
        std::size_t end;
        if (s.width > 0) {
            const std::size_t width = s.type == 'B' ? s.width / 8 : s.width;
            // `i` may be one past the end, after a delimited subfield that the data's end closed;
            // the min() keeps the subtraction from wrapping then.
            if (width > field.data.size() - std::min(i, field.data.size()))
                fail(record, field, "ends before its subfield " + shown(s.label));
            end = i + width;
        } else {
            // Starting exactly at the end is an empty value, not a failure: three bytes "AB" and a
            // terminator give "AB", then an empty subfield, and a third one fails.
            if (i > field.data.size())
                fail(record, field, "ends before its subfield " + shown(s.label));
            end = std::min(field.data.find(unit_terminator, i), field.data.size());
        }
        if (s.label == label)
            return field.data.substr(i, end - i);
        // A delimited subfield is followed by its terminator, which is stepped over; a fixed one
        // is not.
        i = s.width > 0 ? end : end + 1;
    }
    fail(record, field, "has no subfield " + std::string(label));
}

long long Module::integer(const Record& record, const Field& field, std::string_view label) const
{
    std::string_view t = text(record, field, label);
    // from_chars() takes neither leading blanks nor a plus sign, so both go first: " +0012 " reads
    // as 12.
    while (!t.empty() && t.front() == ' ')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ')
        t.remove_suffix(1);
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole text must be used up, so "12.5" is refused, as is a number too large for the type.
    if (t.empty() || error != std::errc() || end != t.data() + t.size())
        fail(record, field, "subfield " + std::string(label) + " is not a whole number ('" + shown(t) + "')");
    return value;
}

double Module::real(const Record& record, const Field& field, std::string_view label) const
{
    // Copied because strtod() needs a closing zero, which a view into the module lacks.
    const std::string t(text(record, field, label));
    char* end = nullptr;
    double value = std::strtod(t.c_str(), &end);
    while (end && *end == ' ')
        ++end;
    if (t.empty() || !end || *end != '\0')
        fail(record, field, "subfield " + std::string(label) + " is not a number ('" + shown(t) + "')");
    // An infinite value or not a number is returned as read; refusing it is the caller's part.
    return value;
}

} // namespace iso8211
