/*
 * Sets up the packet list of an isochronous transfer and finds each packet's received bytes in the
 * shared buffer.
 */
#include <algorithm>

#include "usb/usb_host.h"

namespace usb {

IsoTransfer::IsoTransfer(IsoSetup setup)
    : setup_(std::move(setup)),
      packets_(static_cast<size_t>(std::max(setup_.num_packets, 0)),
               IsoPacket{setup_.packet_length, 0, kTransferCompleted}) {}

std::span<uint8_t> IsoTransfer::packet_data(size_t i) const {
  if (i >= packets_.size()) return {};
  size_t offset = 0;
  // Packets sit at their requested lengths, not the received ones: with lengths of 100, packet 2
  // starts at 200 even if packet 0 got 40 bytes.
  for (size_t k = 0; k < i; ++k) offset += packets_[k].length;
  if (offset >= setup_.buffer.size()) return {};
  const size_t room = std::min<size_t>(packets_[i].length, setup_.buffer.size() - offset);
  return setup_.buffer.subspan(offset, std::min<size_t>(packets_[i].actual_length, room));
}

}  // namespace usb
