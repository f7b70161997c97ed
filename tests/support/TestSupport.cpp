#include "tests/support/TestSupport.h"

#include "platform/Text.h"

#include <QFile>

#include <iconv.h>

#include <stdexcept>

std::string sj(std::string_view utf8)
{
    return Sjis(utf8);
}

std::string euc(std::string_view utf8)
{
    iconv_t cd = iconv_open("EUC-JP", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv cannot convert UTF-8 to EUC-JP");
    std::string out(utf8.size() * 2, '\0');
    char *in = const_cast<char *>(utf8.data());
    std::size_t inLeft = utf8.size();
    char *outPtr = out.data();
    std::size_t outLeft = out.size();
    const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1))
        throw std::runtime_error("text has no EUC-JP form");
    out.resize(out.size() - outLeft);
    return out;
}

std::string ReadFileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

bool WriteFileBytes(const QString &path, std::string_view bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

BalloonRecorder::BalloonRecorder()
    : m_shown(QObject::connect(&Balloons::Instance(), &Balloons::shown,
                               [this](const Balloon &balloon) { shown.push_back(balloon); })),
      m_hidden(QObject::connect(&Balloons::Instance(), &Balloons::hidden,
                                [this](const Balloon &balloon) { hidden.push_back(balloon); }))
{
}

BalloonRecorder::~BalloonRecorder()
{
    QObject::disconnect(m_shown);
    QObject::disconnect(m_hidden);
}

BoxRecorder::BoxRecorder()
{
    MessageBox::SetResponder([this](const MessageBox::Box &box) {
        boxes.push_back(box);
        return MessageBox::Result::Ok;
    });
}

BoxRecorder::~BoxRecorder()
{
    MessageBox::SetResponder(nullptr);
}
