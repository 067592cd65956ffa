// The runner's own HPACK and Huffman code against RFC 7541 Appendix C (requests C.4 and
// responses C.6, Huffman-coded, the responses with a 256-octet table that evicts), and the
// Huffman errors the hpack cases send. Returns the list of failures.
import { HpackDecoder } from './hpack.mjs';
import { huffmanDecode, huffmanEncodeSymbols, kEos } from './huffman.mjs';

const date = (s) => `Mon, 21 Oct 2013 20:13:${s} GMT`;
const kRequests = [
  ['828684418cf1e3c2e5f23a6ba0ab90f4ff',
    [[':method', 'GET'], [':scheme', 'http'], [':path', '/'], [':authority', 'www.example.com']]],
  ['828684be5886a8eb10649cbf',
    [[':method', 'GET'], [':scheme', 'http'], [':path', '/'], [':authority', 'www.example.com'],
      ['cache-control', 'no-cache']]],
  ['828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf',
    [[':method', 'GET'], [':scheme', 'https'], [':path', '/index.html'], [':authority', 'www.example.com'],
      ['custom-key', 'custom-value']]],
];
const kResponses = [
  ['488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82ae43d3',
    [[':status', '302'], ['cache-control', 'private'], ['date', date(21)], ['location', 'https://www.example.com']]],
  ['4883640effc1c0bf',
    [[':status', '307'], ['cache-control', 'private'], ['date', date(21)], ['location', 'https://www.example.com']]],
  ['88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007',
    [[':status', '200'], ['cache-control', 'private'], ['date', date(22)], ['location', 'https://www.example.com'],
      ['content-encoding', 'gzip'], ['set-cookie', 'foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1']]],
];

function checkSequence(name, tableSize, vectors, failures) {
  const decoder = new HpackDecoder(tableSize);
  vectors.forEach(([hex, expected], i) => {
    try {
      const got = JSON.stringify(decoder.decode(Buffer.from(hex, 'hex')));
      if (got !== JSON.stringify(expected)) failures.push(`${name} #${i + 1}: got ${got}`);
    } catch (e) {
      failures.push(`${name} #${i + 1}: ${e.message}`);
    }
  });
}

function checkHuffmanRefusals(failures) {
  const t = 't'.charCodeAt(0);
  const cases = [
    ['EOS inside', huffmanEncodeSymbols([t, kEos, t])],
    ['padding of zeros', huffmanEncodeSymbols([t], 0)],
    ['padding of 8 ones', Buffer.concat([huffmanEncodeSymbols([t, t, t, t, t, t, t, t]), Buffer.from([0xff])])],
  ];
  for (const [name, octets] of cases) {
    try {
      huffmanDecode(octets);
      failures.push(`Huffman ${name}: decoded`);
    } catch { /* refused, as it must be */ }
  }
}

export function selfTest() {
  const failures = [];
  checkSequence('C.4 requests', 4096, kRequests, failures);
  checkSequence('C.6 responses', 256, kResponses, failures);
  checkHuffmanRefusals(failures);
  return failures;
}
