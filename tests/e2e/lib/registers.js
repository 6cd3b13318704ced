"use strict";
// How a device holds an OPC UA value in its 16-bit registers. Without switches
// the most significant register comes first; swapWords exchanges the two
// registers of every 32-bit half, swapBytes the two bytes of every register.

const NUMBER_LAYOUT = {
  Int16: [2, (b, v) => b.writeInt16BE(v)],
  UInt16: [2, (b, v) => b.writeUInt16BE(v)],
  Int32: [4, (b, v) => b.writeInt32BE(v)],
  UInt32: [4, (b, v) => b.writeUInt32BE(v)],
  Float: [4, (b, v) => b.writeFloatBE(v)],
  Int64: [8, (b, v) => b.writeBigInt64BE(v)],
  UInt64: [8, (b, v) => b.writeBigUInt64BE(v)],
  Double: [8, (b, v) => b.writeDoubleBE(v)],
};

function wordsOf(bytes) {
  const words = [];
  for (let i = 0; i < bytes.length; i += 2) words.push(bytes.readUInt16BE(i));
  return words;
}

const byteSwapped = (w) => ((w & 0xff) << 8) | (w >> 8);

// Registers, in address order, of a number of the given OPC UA type.
function numberRegisters(type, value, { swapWords = false, swapBytes = false } = {}) {
  const [size, write] = NUMBER_LAYOUT[type];
  const bytes = Buffer.alloc(size);
  write(bytes, value);
  let words = wordsOf(bytes);
  if (swapWords && words.length >= 2) {
    const swapped = [];
    for (let i = 0; i < words.length; i += 2) swapped.push(words[i + 1], words[i]);
    words = swapped;
  }
  return swapBytes ? words.map(byteSwapped) : words;
}

// A String or ByteString variable of `length` bytes spans this many registers.
function textRegisterCount(length) {
  return Math.ceil(length / 2);
}

// Registers of the bytes of a String or ByteString, zero-filled to the variable's registers.
function textRegisters(bytes, length, { swapBytes = false } = {}) {
  const padded = Buffer.alloc(2 * textRegisterCount(length));
  Buffer.from(bytes).copy(padded);
  const words = wordsOf(padded);
  return swapBytes ? words.map(byteSwapped) : words;
}

function registerCount(type, length) {
  if (type === "String" || type === "ByteString") return textRegisterCount(length);
  return NUMBER_LAYOUT[type][0] / 2;
}

module.exports = { numberRegisters, textRegisters, registerCount };
