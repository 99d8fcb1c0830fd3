// Warnings for joint motor faults: the receive thread passes every joint's
// fault word of each feedback frame that carries them, with the word it
// replaces; bits that newly set are logged, bits that clear are not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo_hand {

struct JointFaultBit {
  std::uint8_t bit;
  std::string_view text;
};

// The fault bits with a text, in the order they are reported.
inline constexpr std::array<JointFaultBit, 18> JOINT_FAULT_BITS{{
    {0, "ADC failure"},
    {1, "Driver communication fault"},
    {2, "Driver fault reported"},
    {3, "Encoder1 communication fault"},
    {4, "Encoder1 noise detected"},
    {5, "Bus overvoltage"},
    {6, "Bus undervoltage"},
    {7, "Transmission slip detected"},
    {8, "Phase overcurrent"},
    {13, "Overtemperature"},
    {14, "Board info invalid"},
    {16, "Encoder2 communication error"},
    {17, "Encoder2 noise detected"},
    {18, "Flash erase error"},
    {19, "Flash verify error"},
    {20, "Flash write error"},
    {21, "User config verification failed"},
    {22, "Flash write count limit reached"},
}};

// One warning per newly set bit with a text ("Joint motor F3J4:
// Overtemperature", finger and joint counted from 1), then one for the newly
// set bits without a text ("... reports unknown error bit(s): 0x200").
void joint_fault_log(std::size_t finger, std::size_t joint, std::uint32_t previous, std::uint32_t word);

}  // namespace kivo_hand
