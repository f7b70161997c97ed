#include "web/CUnit_Sckt.h"

THTTPReader::THTTPReader()
{
    SetPort(80);
    OnConnect = [this](TCustomWinSocket &socket) { SendRequest(socket); };
    OnRead = [this](TCustomWinSocket &socket) { ReadResponse(socket); };
}

void THTTPReader::Fetch(const std::string &url)
{
    HttpTarget target = SplitUrl(url);
    if (target.host != Host() || m_response.Busy() || !m_keepAlive) {
        Close();
        SetHost(target.host);
        m_response.Abandon();
    }
    // Stored first, so that a request written at once carries it.
    m_path = std::move(target.path);
    if (Socket().Connected())
        SendRequest(Socket());
    else
        Open();
}

void THTTPReader::SendRequest(TCustomWinSocket &socket)
{
    m_response.Start();
    socket.SendText(BuildRequest(m_path, m_referer.empty() ? m_lastPath : m_referer, Host(), m_keepAlive));
    m_lastPath = m_path;
}

void THTTPReader::ReadResponse(TCustomWinSocket &socket)
{
    // After completion the connection's further bytes are not even taken.
    if (!m_response.Busy())
        return;
    if (m_response.Feed(socket.ReceiveText()) && OnHTTPRead) {
        const THTTPReadEvent handler = OnHTTPRead;
        handler(*this);
    }
}
