// SPDX-License-Identifier: MIT
#include "platform/Identity.h"

#include "family/untCommuni.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>

namespace {

/// This program's own identifier: never changes, or every member's hash would.
const QByteArray appID = QByteArray::fromHex("817d8958f05f422f8de1eacc38b31b0a");

/// The 16 bytes of an identifier file: 32 hex digits and an optional line end. An
/// identifier of zeros is one not set up yet.
QByteArray readMachineID(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = file.read(34);
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.size() != 32)
        return {};
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return {};
    const QByteArray id = QByteArray::fromHex(text);
    return id.count('\0') == id.size() ? QByteArray() : id;
}

} // namespace

std::string AppSpecificMachineID(const std::vector<std::string> &files)
{
    for (const std::string &path : files) {
        const QByteArray machine = readMachineID(path);
        if (machine.isEmpty())
            continue;
        QByteArray id = QMessageAuthenticationCode::hash(appID, machine, QCryptographicHash::Sha256).left(16);
        // Version 4, variant 1, as systemd marks the identifiers it derives.
        id[6] = static_cast<char>((id[6] & 0x0f) | 0x40);
        id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);
        return id.toHex().toStdString();
    }
    return {};
}

std::string MachineIdentityHash()
{
    const std::string id = AppSpecificMachineID();
    return MD5Hex(id.empty() ? ReadComputerName() : id);
}
