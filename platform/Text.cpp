// SPDX-License-Identifier: MIT
#include "platform/Text.h"

#include "web/Utf8ToCp932.h"

#include <QStringList>

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace {

/// CP932 to UTF-8 by glibc; a byte that is not CP932 becomes substitute, never dropped.
class Converter
{
public:
    Converter() : m_cd(iconv_open("UTF-8", "CP932"))
    {
        // Throwing here means the destructor never runs, so iconv_close is not handed the failed
        // descriptor.
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("iconv cannot convert CP932 to UTF-8");
    }
    ~Converter() { iconv_close(m_cd); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    std::string convert(std::string_view input, std::string_view substitute) const
    {
        std::string out;
        // Two-byte characters mostly become three bytes; halfwidth katakana grow from one to
        // three, so the string may still have to grow.
        out.reserve(input.size() * 3 / 2 + 16);
        char buffer[4096];
        char *in = const_cast<char *>(input.data());
        std::size_t inLeft = input.size();
        // One descriptor serves every call, so each starts from the initial state; calls must not
        // overlap across threads.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        while (inLeft > 0) {
            char *outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t rc = iconv(m_cd, &in, &inLeft, &outPtr, &outLeft);
            // Appended before the result is checked: iconv also leaves the output converted ahead
            // of a failure in the buffer.
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            if (rc != static_cast<std::size_t>(-1) || errno == E2BIG)
                continue;
            // Reached for an invalid sequence or one cut off at the end. Only one byte is skipped,
            // so the next is read afresh: "A" and a final 0x81 give "A" and one substitute.
            out.append(substitute);
            ++in;
            --inLeft;
        }
        return out;
    }

private:
    iconv_t m_cd;
};

} // namespace

std::string Sjis(std::string_view utf8)
{
    // The one conversion into CP932, so that every text is stored as a page shows it.
    return Utf8ToCp932(utf8);
}

std::string Utf8(std::string_view sjis)
{
    static const Converter converter;
    return converter.convert(sjis, "\xEF\xBF\xBD");
}

QString ToQString(std::string_view sjis)
{
    return QString::fromStdString(Utf8(sjis));
}

std::string FromQString(const QString &text)
{
    return Sjis(text.toStdString());
}

QFont FormFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP")});
    // Pixels, not points, keep the height independent of the screen's DPI.
    font.setPixelSize(12);
    return font;
}
