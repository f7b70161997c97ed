// SPDX-License-Identifier: MIT
#include "web/CUnit_Sckt.h"

THTTPReader::THTTPReader()
{
    TClientSocket::SetPort(m_port);
    OnConnect = [this](TCustomWinSocket &socket) { SendRequest(socket); };
    OnRead = [this](TCustomWinSocket &socket) { ReadResponse(socket); };
}

void THTTPReader::Fetch(const std::string &url)
{
    WebAddress target = ParseAddress(url);
    const int port = target.port.value_or(target.tls ? m_tlsPort : m_port);
    if (target.host != Host() || port != TClientSocket::Port() || target.tls != Tls() || m_response.Busy() ||
        !m_keepAlive) {
        // Abandoned first: the disconnect notification of the close sees no response waiting.
        m_response.Abandon();
        Close();
        SetHost(target.host);
        TClientSocket::SetPort(port);
        SetTls(target.tls);
    }
    // Stored first, so that a request written at once carries them.
    m_url = url;
    m_hostHeader = std::move(target.hostHeader);
    m_path = std::move(target.path);
    if (Socket().Connected())
        SendRequest(Socket());
    else
        Open();
}

void THTTPReader::SendRequest(TCustomWinSocket &socket)
{
    m_response.Start();
    socket.SendText(BuildRequest(m_path, m_referer.empty() ? m_lastPath : m_referer, m_hostHeader, m_keepAlive));
    m_lastPath = m_path;
}

void THTTPReader::ReadResponse(TCustomWinSocket &socket)
{
    // After completion the connection's further bytes are not even taken.
    if (!m_response.Busy())
        return;
    bool complete = false;
    try {
        complete = m_response.Feed(socket.ReceiveText());
    } catch (const EPageTooLarge &error) {
        GiveUp(error.what() + std::string("\r\n") + m_url);
        return;
    } catch (const EConvertError &error) {
        if (!OnHTTPError)
            throw;
        GiveUp(error.what() + std::string("\r\n") + m_url);
        return;
    }
    if (complete && OnHTTPRead) {
        const THTTPReadEvent handler = OnHTTPRead;
        handler(*this);
    }
}

void THTTPReader::GiveUp(const std::string &text)
{
    // Nothing more of this response is read: the rest would only fill memory.
    m_response.Abandon();
    Close();
    if (!OnHTTPError)
        throw std::runtime_error(text);
    const THTTPErrorEvent handler = OnHTTPError;
    handler(*this, text);
}
