// The HPACK Huffman code (RFC 7541 Appendix B). The code is canonical: within one length the
// codes count up in symbol order, and each length starts where the shorter ones left off. So
// the table's lengths alone give every code.

export const kEos = 256;

// Code length in bits of symbols 0..256, sixteen to a row (256 is EOS).
const kCodeLengths = [
  13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, //   0
  28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28, //  16
  6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6, //          32 ' '
  5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10, //               48 '0'
  13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, //                 64 '@'
  7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6, //              80 'P'
  15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5, //                 96 '`'
  6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28, //             112 'p'
  20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, // 128
  24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, // 144
  22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23, // 160
  21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23, // 176
  26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25, // 192
  19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, // 208
  20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23, // 224
  26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26, // 240
  30, //                                                              256 EOS
];
const kMaxLength = 30;

// Canonical code: codes[symbol], and per length the first code, its place in `bySymbolOrder`
// and how many codes have that length.
function buildCode() {
  const count = new Array(kMaxLength + 1).fill(0);
  kCodeLengths.forEach((len) => { count[len] += 1; });
  const firstCode = new Array(kMaxLength + 2).fill(0);
  const firstIndex = new Array(kMaxLength + 2).fill(0);
  for (let len = 1; len <= kMaxLength; len += 1) {
    firstCode[len + 1] = (firstCode[len] + count[len]) * 2;
    firstIndex[len + 1] = firstIndex[len] + count[len];
  }
  const order = [...kCodeLengths.keys()].sort((a, b) => kCodeLengths[a] - kCodeLengths[b] || a - b);
  const codes = new Array(kCodeLengths.length);
  const next = firstCode.slice();
  for (const symbol of order) codes[symbol] = next[kCodeLengths[symbol]]++;
  return { count, firstCode, firstIndex, order, codes };
}
const kCode = buildCode();

export const huffmanCode = (symbol) => ({ code: kCode.codes[symbol], length: kCodeLengths[symbol] });

export class HuffmanError extends Error {}

// Decodes a Huffman string; throws HuffmanError for EOS inside the string and for padding that
// is longer than 7 bits or not the most significant bits of EOS (all ones) (RFC 7541 section 5.2).
export function huffmanDecode(octets) {
  const out = [];
  let code = 0;
  let length = 0;
  for (const octet of octets) {
    for (let bit = 7; bit >= 0; bit -= 1) {
      code = code * 2 + ((octet >> bit) & 1);
      length += 1;
      const offset = code - kCode.firstCode[length];
      if (offset >= 0 && offset < kCode.count[length]) {
        const symbol = kCode.order[kCode.firstIndex[length] + offset];
        if (symbol === kEos) throw new HuffmanError('EOS inside a Huffman string');
        out.push(symbol);
        code = 0;
        length = 0;
      } else if (length >= kMaxLength) {
        throw new HuffmanError('no Huffman code matches');
      }
    }
  }
  if (length > 7) throw new HuffmanError('Huffman padding longer than 7 bits');
  if (code !== 2 ** length - 1) throw new HuffmanError('Huffman padding is not all ones');
  return Buffer.from(out);
}

// Encodes symbols (octets, or kEos on purpose) and pads to whole octets with `padBit`.
export function huffmanEncodeSymbols(symbols, padBit = 1) {
  const bits = [];
  for (const symbol of symbols) {
    const { code, length } = huffmanCode(symbol);
    for (let i = length - 1; i >= 0; i -= 1) bits.push(Math.floor(code / 2 ** i) % 2);
  }
  while (bits.length % 8 !== 0) bits.push(padBit);
  const out = Buffer.alloc(bits.length / 8);
  bits.forEach((bit, i) => { out[i >> 3] |= bit << (7 - (i & 7)); });
  return out;
}

export const huffmanEncode = (text) => huffmanEncodeSymbols([...Buffer.from(text)]);
