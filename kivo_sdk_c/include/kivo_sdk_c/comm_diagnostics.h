/*
 * Communication diagnostics of the second-generation hand: per finger the
 * counters of its bus link, its five transfer kinds and its five nodes (the
 * four joints, then the fingertip sensor). Plain data, no heap parts; the
 * caller passes the record and owns it.
 *
 * Layout: members in the order given, each at its natural alignment; the
 * whole record is 1120 bytes.
 */
#ifndef KIVO_SDK_C_COMM_DIAGNOSTICS_H
#define KIVO_SDK_C_COMM_DIAGNOSTICS_H

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/* Counters of one transfer kind; 12 bytes. */
typedef struct KivoTransferStats {
  uint32_t tx_total;
  uint32_t timeout_total;
  uint16_t tx_per_sec;
  uint8_t timeout_rate_pct;
} KivoTransferStats;

/* One bus node as the finger's link sees it; 24 bytes. */
typedef struct KivoNodeDiagnostics {
  uint8_t node_type;
  uint8_t online; /* 1 when the node answers */
  uint32_t ms_since_last_response;
  uint32_t request_total;
  uint32_t response_ok_total;
  uint32_t timeout_total;
  uint8_t response_rate_pct;
  uint16_t request_per_sec;
} KivoNodeDiagnostics;

/* One finger's link; 224 bytes. */
typedef struct KivoFingerCommunicationDiagnostics {
  uint32_t tx_frame_total;
  uint32_t rx_frame_total;
  uint32_t tx_byte_total;
  uint32_t rx_byte_total;
  uint32_t crc_error_total;
  uint32_t frame_format_error_total;
  uint32_t uart_hw_error_total;
  uint16_t tx_frame_per_sec;
  uint16_t rx_frame_per_sec;
  uint32_t tx_kbps;
  uint32_t rx_kbps;
  uint16_t error_per_sec;
  KivoTransferStats transfer_stats[5];
  KivoNodeDiagnostics nodes[5];
} KivoFingerCommunicationDiagnostics;

/* The five fingers, thumb to pinky; 1120 bytes. */
typedef struct ZuveZaveCommunicationDiagnostics {
  KivoFingerCommunicationDiagnostics fingers[5];
} ZuveZaveCommunicationDiagnostics;

KIVO_C_END

#endif /* KIVO_SDK_C_COMM_DIAGNOSTICS_H */
