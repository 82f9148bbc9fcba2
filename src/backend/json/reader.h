#pragma once

#include "backend/base/result.h"
#include "backend/json/writer.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The strict JSON reader. One pass over the text drives both the syntax check
// and the typed reading, so the first fault in text order is the one reported,
// as "{what} at line L column C". Lines count from 1; the column is the byte
// count on that line up to the byte at which the fault was found (0 when the
// fault is at the very start of a line, for example in an empty text).
namespace vestral::json {

// How an absent member (object form) or a missing element (array form) is
// settled:
//   Required:  "missing field `name`" / "invalid length {index}, expected
//              struct Name with N elements".
//   Defaulted: the member keeps the value the record is initialised with.
//   Optional:  (std::optional members) absent member -> none; a missing
//              element is an invalid length, as for Required.
// std::optional members accept JSON null as none whatever their presence;
// other members refuse null as an invalid type.
enum class Presence { Required, Defaulted, Optional };

template <class T, class M>
struct Field {
    using record_type = T;
    using member_type = M;
    std::string_view name;
    M T::*member;
    Presence presence;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Presence presence)
{
    return Field<T, M>{name, member, presence};
}

// Specialised once per record type, next to the record:
//   template <> struct json::Record<AgentTask> {
//       static constexpr std::string_view name = "AgentTask";
//       static constexpr auto fields = std::make_tuple(
//           json::field("task_id", &AgentTask::task_id, json::Presence::Required), ...);
//   };
template <class T>
struct Record;

// The text of one value, checked for syntax but not read: a view into the
// text being read, so valid only while that text lives.
struct RawText {
    std::string_view text;
};

namespace detail {

// The byte-level scanner under the typed reader. It keeps the position for
// error texts and one nesting budget for the whole text. Every operation gives
// false (or Step::Fault) once a fault is recorded; the first one wins.
class Cursor {
public:
    explicit Cursor(std::string_view text);
    // Starts reading at `index` of the text, as if all before it had been read.
    Cursor(std::string_view text, std::size_t index) : Cursor(text) { m_index = index; }

    enum class Step { Item, End, Fault };

    // Skips JSON white space and gives the next byte without consuming it,
    // or -1 at the end of the text.
    int peek();

    // Records a fault at the last consumed byte, or at the byte peek gave.
    bool fail(std::string_view message);
    bool fail_at_peek(std::string_view message);
    // A fault found by a record once its own syntax was fine (missing or
    // repeated field, short array): the record's closing bracket, when it is
    // next, is consumed first so the position points at it.
    bool fail_record(std::string_view message, char close);
    const std::string& error() const { return m_error; }

    // At '[' or '{': spends one level of the nesting budget and consumes it.
    bool enter();
    void leave() { ++m_depth_left; }

    // Steps through an array or object after enter(). `first` starts true.
    Step next_element(bool& first);
    // The separator before the next element or member; c is then the
    // character that starts it.
    Step separator(bool& first, int close, const char* expected, const char* eof, int& c);
    Step next_key(bool& first, std::string& key);
    bool colon();
    bool end_list();
    bool end_object();

    // Typed leaves. Each one reads the value at the cursor or describes what
    // it found as "invalid type: {found}, expected {expected}".
    bool read_string(std::string& out);
    bool read_bool(bool& out);
    bool read_null();  // at 'n'
    bool read_any(Value& out);
    bool skip_any();
    bool read_raw(RawText& out);
    bool invalid_type(std::string_view expected);

    // Only white space may follow the value.
    bool finish();

private:
    bool at_end() const { return m_index >= m_text.size(); }
    int peek_byte() const { return at_end() ? -1 : static_cast<unsigned char>(m_text[m_index]); }
    bool fail_at(std::size_t index, std::string_view message);
    bool ident(std::string_view rest);
    bool string_body(std::string* out);
    bool hex4(unsigned& out);
    bool number(Value* out);
    bool any(Value* out);

    std::string_view m_text;
    std::size_t m_index = 0;
    int m_depth_left;
    std::string m_error;
};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class T>
concept IsRecord = requires {
    Record<T>::name;
    Record<T>::fields;
};

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T, class F>
void for_each_field(F&& visit)
{
    std::apply(
        [&](const auto&... fields) {
            std::size_t index = 0;
            (visit(index++, fields), ...);
        },
        Record<T>::fields);
}

// An Optional presence only makes sense for a std::optional member.
template <class T>
consteval bool optional_presence_fits()
{
    return std::apply(
        [](const auto&... fields) {
            return ((fields.presence != Presence::Optional ||
                     IsOptional<typename std::remove_cvref_t<decltype(fields)>::member_type>::value) &&
                    ...);
        },
        Record<T>::fields);
}

std::string struct_expectation(std::string_view name);
std::string length_expectation(std::string_view name, std::size_t count);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t index, std::string_view expectation);

template <class T>
bool read_into(Cursor& in, T& out);

template <class T>
bool read_list(Cursor& in, T& out)
{
    int c = in.peek();
    if (c < 0) {
        return in.fail_at_peek("EOF while parsing a value");
    }
    if (c != '[') {
        return in.invalid_type("a sequence");
    }
    if (!in.enter()) {
        return false;
    }
    out.clear();
    bool first = true;
    for (;;) {
        Cursor::Step step = in.next_element(first);
        if (step == Cursor::Step::Fault) {
            return false;
        }
        if (step == Cursor::Step::End) {
            break;
        }
        typename T::value_type item{};
        if (!read_into(in, item)) {
            return false;
        }
        out.push_back(std::move(item));
    }
    in.leave();
    return in.end_list();
}

template <class T>
bool read_record_object(Cursor& in, T& out)
{
    std::array<bool, field_count<T>> seen{};
    bool first = true;
    std::string key;
    for (;;) {
        Cursor::Step step = in.next_key(first, key);
        if (step == Cursor::Step::Fault) {
            return false;
        }
        if (step == Cursor::Step::End) {
            break;
        }
        bool matched = false;
        bool ok = true;
        for_each_field<T>([&](std::size_t index, const auto& f) {
            if (matched || f.name != key) {
                return;
            }
            matched = true;
            if (seen[index]) {
                ok = in.fail_record(duplicate_field(f.name), '}');
                return;
            }
            seen[index] = true;
            ok = in.colon() && read_into(in, out.*(f.member));
        });
        if (!matched) {
            ok = in.colon() && in.skip_any();
        }
        if (!ok) {
            return false;
        }
    }
    bool ok = true;
    for_each_field<T>([&](std::size_t index, const auto& f) {
        if (!ok || seen[index]) {
            return;
        }
        if (f.presence == Presence::Required) {
            ok = in.fail_record(missing_field(f.name), '}');
        } else if (f.presence == Presence::Optional) {
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            if constexpr (IsOptional<M>::value) {
                (out.*(f.member)).reset();
            }
        }
    });
    if (!ok) {
        return false;
    }
    in.leave();
    return in.end_object();
}

template <class T>
bool read_record_array(Cursor& in, T& out)
{
    using R = Record<T>;
    bool first = true;
    bool ended = false;
    bool ok = true;
    for_each_field<T>([&](std::size_t index, const auto& f) {
        if (!ok) {
            return;
        }
        Cursor::Step step = ended ? Cursor::Step::End : in.next_element(first);
        if (step == Cursor::Step::Fault) {
            ok = false;
        } else if (step == Cursor::Step::End) {
            ended = true;
            if (f.presence != Presence::Defaulted) {
                ok = in.fail_record(invalid_length(index, length_expectation(R::name, field_count<T>)), ']');
            }
        } else {
            ok = read_into(in, out.*(f.member));
        }
    });
    if (!ok) {
        return false;
    }
    in.leave();
    return in.end_list();
}

template <class T>
bool read_record(Cursor& in, T& out)
{
    static_assert(optional_presence_fits<T>(), "an Optional field must be a std::optional member");
    int c = in.peek();
    if (c < 0) {
        return in.fail_at_peek("EOF while parsing a value");
    }
    if (c != '{' && c != '[') {
        return in.invalid_type(struct_expectation(Record<T>::name));
    }
    if (!in.enter()) {
        return false;
    }
    return c == '{' ? read_record_object(in, out) : read_record_array(in, out);
}

template <class T>
bool read_into(Cursor& in, T& out)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return in.read_string(out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return in.read_bool(out);
    } else if constexpr (std::is_same_v<T, Value>) {
        return in.read_any(out);
    } else if constexpr (std::is_same_v<T, RawText>) {
        return in.read_raw(out);
    } else if constexpr (IsOptional<T>::value) {
        int c = in.peek();
        if (c < 0) {
            return in.fail_at_peek("EOF while parsing a value");
        }
        if (c == 'n') {
            out.reset();
            return in.read_null();
        }
        out.emplace();
        return read_into(in, *out);
    } else if constexpr (IsVector<T>::value) {
        return read_list(in, out);
    } else {
        static_assert(IsRecord<T>, "no json::Record specialisation for this type");
        return read_record(in, out);
    }
}

}  // namespace detail

// Reads the whole text as one value of T: a record, std::string, bool,
// json::Value, RawText, std::vector or std::optional of these. Only white space may
// surround the value.
template <class T>
[[nodiscard]] Result<T> read(std::string_view text)
{
    detail::Cursor in(text);
    T value{};
    if (!detail::read_into(in, value) || !in.finish()) {
        return fail(in.error());
    }
    return value;
}

// Reads `part`, a value's text inside `text` (as read into a RawText), as one
// value of T, its faults placed by line and column in the whole of `text`.
template <class T>
[[nodiscard]] Result<T> read_part(std::string_view text, RawText part)
{
    const auto offset = static_cast<std::size_t>(part.text.data() - text.data());
    detail::Cursor in(text.substr(0, offset + part.text.size()), offset);
    T value{};
    if (!detail::read_into(in, value) || !in.finish()) {
        return fail(in.error());
    }
    return value;
}

// Reads the whole text as one dynamic value under the same syntax rules and
// nesting limit. A key given twice in an object keeps its later value.
[[nodiscard]] Result<Value> read_value(std::string_view text);

}  // namespace vestral::json
