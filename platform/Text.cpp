// SPDX-License-Identifier: MIT
#include "platform/Text.h"

#include <QStringList>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

/// Length of the input character that failed to convert, so that it is skipped whole.
using FailedLength = std::size_t (*)(unsigned char lead);

class Converter
{
public:
    Converter(const char *to, const char *from) : m_cd(iconv_open(to, from))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    }
    ~Converter() { iconv_close(m_cd); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    /// Converts all of input; an input character that is invalid or has no counterpart
    /// is replaced by substitute, never dropped.
    std::string convert(std::string_view input, std::string_view substitute,
                        FailedLength failedLength) const
    {
        std::string out;
        out.reserve(input.size() * 3 / 2 + 16);
        char buffer[4096];
        char *in = const_cast<char *>(input.data());
        std::size_t inLeft = input.size();
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        while (inLeft > 0) {
            char *outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t rc = iconv(m_cd, &in, &inLeft, &outPtr, &outLeft);
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            if (rc != static_cast<std::size_t>(-1) || errno == E2BIG)
                continue;
            out.append(substitute);
            const std::size_t skip =
                std::min(inLeft, failedLength(static_cast<unsigned char>(*in)));
            in += skip;
            inLeft -= skip;
        }
        return out;
    }

private:
    iconv_t m_cd;
};

std::size_t utf8SequenceLength(unsigned char lead)
{
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

std::size_t oneByte(unsigned char)
{
    return 1;
}

} // namespace

std::string Sjis(std::string_view utf8)
{
    static const Converter converter("CP932", "UTF-8");
    return converter.convert(utf8, "\x81\xAC", utf8SequenceLength);
}

std::string Utf8(std::string_view sjis)
{
    static const Converter converter("UTF-8", "CP932");
    return converter.convert(sjis, "\xEF\xBF\xBD", oneByte);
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
    font.setPixelSize(12);
    return font;
}
