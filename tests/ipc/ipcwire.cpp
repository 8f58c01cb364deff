/*
 * Turns the bytes of one compact-protocol message into a line of text that a test can compare.
 * render() loads the bytes into a memory buffer, reads the message header and passes the body to
 * renderValue(), which calls itself for nested records and list elements. They share one protocol
 * object whose read position only moves forward, so each value has to be consumed in full before
 * the next is read.
 */
#include "ipcwire.h"

#include <sstream>
#include <stdexcept>

using namespace apache::thrift::protocol;

namespace ipctest {

namespace {

const char* typeName(TType t)
{
    switch (t) {
        case T_BOOL:
            return "bool";
        case T_BYTE:
            return "byte";
        case T_I16:
            return "i16";
        case T_I32:
            return "i32";
        case T_I64:
            return "i64";
        case T_DOUBLE:
            return "double";
        case T_STRING:
            return "string";
        case T_STRUCT:
            return "struct";
        case T_MAP:
            return "map";
        case T_SET:
            return "set";
        case T_LIST:
            return "list";
        default:
            return "?";
    }
}

void renderValue(TProtocol& p, TType type, std::ostream& out)
{
    switch (type) {
        case T_BOOL: {
            bool v;
            p.readBool(v);
            out << (v ? "true" : "false");
            break;
        }
        case T_I32: {
            int32_t v;
            p.readI32(v);
            out << v;
            break;
        }
        case T_I64: {
            int64_t v;
            p.readI64(v);
            out << v;
            break;
        }
        case T_STRING: {
            std::string v;
            p.readString(v);
            out << v;
            break;
        }
        case T_STRUCT: {
            std::string name;
            TType ft;
            int16_t id;
            p.readStructBegin(name);
            out << '{';
            // The stop marker ends the record and has no value or field end to read. Fields 1
            // (true) and 2 (7) come out as {1:bool=true 2:i32=7}.
            for (bool first = true;; first = false) {
                p.readFieldBegin(name, ft, id);
                if (ft == T_STOP)
                    break;
                out << (first ? "" : " ") << id << ':' << typeName(ft) << '=';
                renderValue(p, ft, out);
                p.readFieldEnd();
            }
            p.readStructEnd();
            out << '}';
            break;
        }
        // The element type is printed once, in front: the numbers 1 and 2 give i32[1 2], and an
        // empty list leaves the brackets empty.
        case T_LIST: {
            TType et;
            uint32_t n;
            p.readListBegin(et, n);
            out << typeName(et) << '[';
            for (uint32_t i = 0; i < n; ++i) {
                out << (i ? " " : "");
                renderValue(p, et, out);
            }
            p.readListEnd();
            out << ']';
            break;
        }
        // Types such as double or map have a name above but no reader here. Skipping one silently
        // would leave its bytes to be misread as the next field.
        default:
            throw std::runtime_error(std::string("unexpected type ") + typeName(type));
    }
}

}  // namespace

std::string render(const Bytes& bytes)
{
    auto buf = std::make_shared<TMemoryBuffer>();
    fill(*buf, bytes);
    TCompactProtocol p(buf);
    std::string name;
    TMessageType type;
    int32_t seqid;
    p.readMessageBegin(name, type, seqid);
    std::ostringstream out;
    out << name << ' ' << int(type) << ' ' << seqid << ' ';
    renderValue(p, T_STRUCT, out);
    p.readMessageEnd();
    if (buf->available_read() != 0)
        throw std::runtime_error("bytes after the message");
    return out.str();
}

}  // namespace ipctest
