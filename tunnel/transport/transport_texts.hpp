/*
 * Holds the tunnel transport's user messages as compile-time constants, grouped by the stage of a
 * connection they belong to. Each view points at a string literal, so it stays valid for the whole
 * run and can be passed around without copying; code that needs an owned string builds one from
 * it. size() counts bytes, not letters: in UTF-8 a Cyrillic letter takes two.
 */
#pragma once

#include <string_view>

// The user texts of the tunnel transport, exactly as the user sees them. They
// travel inside OstaError values.
namespace qm::TransportText {

// Configuration and access.
inline constexpr std::string_view badAccessConfiguration = "Некорректная конфигурация доступа";
inline constexpr std::string_view accessRefused = "Доступ отклонён или истёк";
inline constexpr std::string_view certificateRejected = "Не удалось проверить сертификат сервера";

// The upgrade answer.
inline constexpr std::string_view serverUnavailable = "Сервер временно недоступен";
inline constexpr std::string_view badServerAnswer = "Некорректный ответ сервера";
inline constexpr std::string_view serverTimedOut = "Сервер не ответил вовремя";
inline constexpr std::string_view networkChanged = "Сеть изменилась";

// The stream.
inline constexpr std::string_view streamClosed = "Соединение с сервером закрыто";
// The wording says packet, while the name speaks of the stream's frame, whose payload limit on
// receipt is TunnelFrame::maxPayload.
inline constexpr std::string_view frameTooLarge = "Слишком большой пакет";
inline constexpr std::string_view badControlUpdate = "Некорректное обновление маршрутов";
inline constexpr std::string_view connectionLost = "Потеряна связь с сервером";
// Speaks of a connection the server did not confirm, a narrower statement than connectionLost,
// which says that contact is gone.
inline constexpr std::string_view pingUnanswered = "Сервер не подтвердил рабочее соединение";
inline constexpr std::string_view probeUnavailable = "Не удалось проверить канал";
inline constexpr std::string_view sendStalled = "Передача пакетов зависла";
inline constexpr std::string_view tunnelDisconnected = "Туннель отключён";

// The node's welcome and policy revisions.
inline constexpr std::string_view unsupportedPolicy = "Неподдерживаемая политика сервера";
inline constexpr std::string_view badDNSRules = "Некорректные DNS-правила";
inline constexpr std::string_view badFullTunnelDeadline = "Некорректный срок полного подключения";
inline constexpr std::string_view unknownControlMessage = "Неизвестное управляющее сообщение";

// The reserve path, until the reserve bridge is built.
inline constexpr std::string_view reserveUnavailable = "Резервный вход пока недоступен";

// The QUIC channel.
inline constexpr std::string_view badIPPacket = "Некорректный IP-пакет";
// Tells the user that TLS is tried next, as quicNoWelcome does, so it fits only where that
// fallback follows. The other QUIC texts promise no next step.
inline constexpr std::string_view udpUnavailable = "UDP недоступен; пробуем TLS";
inline constexpr std::string_view quicUnsupported = "QUIC не поддерживается сервером";
inline constexpr std::string_view quicNoDatagrams = "QUIC не предоставил канал датаграмм";
inline constexpr std::string_view quicNoWelcome = "QUIC не передал настройки; пробуем TLS";
inline constexpr std::string_view quicDatagramsUnavailable = "QUIC datagrams недоступны";
// The QUIC counterpart of sendStalled; the two differ only in naming QUIC packets.
inline constexpr std::string_view quicSendStalled = "Передача QUIC-пакетов зависла";

}  // namespace qm::TransportText
