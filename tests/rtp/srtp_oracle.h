// An independent model of the phone's packet protection in python3 (with
// python3-cryptography for AES), run once per batch of questions:
//   "tmmh <key hex> <message hex>"           -> the 4 TMMHv2 hash octets (hex)
//   "ctr <key hex> <counter block hex> <n>"   -> n octets of AES-128 counter-mode
//                                               keystream from that block (the
//                                               last two octets count the blocks)
//   "kdf <master key> <master salt> <label> <n>" -> RFC 3711 session key octets
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace srtptest {

inline const char* oracle_script() {
    return R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def words(b):
    if len(b) % 2:
        b = b + b'\x00'
    return [(b[i] << 8) | b[i + 1] for i in range(0, len(b), 2)]

def V(S, X):
    return sum(S[i] * (X[i] if i < len(X) else 0) for i in range(8)) % (1 << 32)

def U(S, X):
    return (V(S, X) % 65537) % 65536

def tmmh(key, msg):
    K = words(key)
    out = b''
    for t in range(2):
        X = words(msg)
        k = 0
        while len(X) > 8:
            S = K[2 + 9 * k + t:]
            X = [U(S, X[i:i + 8]) for i in range(0, len(X), 8)]
            k += 1
        S = K[2 + 9 * k + t:]
        w = ((K[t] * len(msg) + V(S, X)) % (1 << 32)) % 65537 % 65536
        out += bytes([w >> 8, w & 255])
    return out

def ctr(key, block, n):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    out = b''
    i = 0
    while len(out) < n:
        b = bytearray(block)
        c = ((b[14] << 8) | b[15]) + i
        b[14], b[15] = (c >> 8) & 255, c & 255
        out += enc.update(bytes(b))
        i += 1
    return out[:n]

for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == 'tmmh':
        print(tmmh(bytes.fromhex(f[1]), bytes.fromhex(f[2] if len(f) > 2 else '')).hex())
    elif f[0] == 'ctr':
        print(ctr(bytes.fromhex(f[1]), bytes.fromhex(f[2]), int(f[3])).hex())
    elif f[0] == 'kdf':
        block = bytearray(bytes.fromhex(f[2]) + b'\x00\x00')
        block[7] ^= int(f[3])
        print(ctr(bytes.fromhex(f[1]), bytes(block), int(f[4])).hex())
    sys.stdout.flush()
)PY";
}

inline std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

inline std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Asks the model every question at once; one answer line per question, empty
// answers when python3 could not be run.
inline std::vector<std::string> ask_oracle(const std::vector<std::string>& questions) {
    char dir[] = "/tmp/srtp_oracle_XXXXXX";
    std::vector<std::string> answers;
    if (!mkdtemp(dir))
        return answers;
    std::string script = std::string(dir) + "/oracle.py", input = std::string(dir) + "/in.txt";
    std::ofstream(script) << oracle_script();
    {
        std::ofstream in(input);
        for (const auto& q : questions)
            in << q << "\n";
    }
    std::string command = "python3 " + script + " < " + input;
    if (FILE* p = popen(command.c_str(), "r")) {
        std::string line;
        int c;
        while ((c = fgetc(p)) != EOF) {
            if (c == '\n') {
                answers.push_back(line);
                line.clear();
            } else {
                line += char(c);
            }
        }
        pclose(p);
    }
    unlink(script.c_str());
    unlink(input.c_str());
    rmdir(dir);
    return answers;
}

} // namespace srtptest
