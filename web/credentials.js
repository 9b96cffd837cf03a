// The server's rules for the e-mail address and the password, checked before sending so that
// each field gets its own message. The server stays the judge: what passes here may still be
// refused there, but nothing it accepts is refused here.

const minPasswordLength = 10;
const maxPasswordLength = 128;
const maxEmailBytes = 254;

const utf8 = new TextEncoder();
const byteLength = (text) => utf8.encode(text).length;

// atext of an address, any character outside ASCII included; a dot-atom joins runs of it
// with single dots.
const atext = "[A-Za-z0-9!#$%&'*+\\-/=?^_`{|}~\\u0080-\\u{10FFFF}]";
const dotAtom = `${atext}+(?:\\.${atext}+)*`;
const address = new RegExp(`^${dotAtom}@(?:${dotAtom}|\\[[0-9A-Fa-f:.]+\\])$`, "u");
// What people paste from a mail program: "Name <name@example.com>", comments, quotes.
const wrapped = /[<>()"]/;

export const example = "name@example.com";

// The message for an address the server would refuse, "" for one it may accept. The server
// trims it and maps it to lower case before its check, and so does this one.
export function emailProblem(typed) {
  const email = typed.trim().toLowerCase();
  if (email === "") {
    return "请填写邮箱地址。";
  }
  if (wrapped.test(email)) {
    return `请只填写邮箱地址本身，不带姓名、尖括号、引号或括号，例如 ${example}。`;
  }
  // Only ASCII blanks: outside ASCII every character is allowed in an address.
  if (/[ \t\r\n\f\v]/.test(email)) {
    return "邮箱地址中间不能有空格。";
  }
  if (!email.includes("@")) {
    return `邮箱地址缺少 @，例如 ${example}。`;
  }
  if (byteLength(email) > maxEmailBytes) {
    return `邮箱地址过长：最多 ${maxEmailBytes} 个字符。`;
  }
  if (!address.test(email)) {
    return `邮箱地址格式不正确：@ 前后都不能为空，也不能以点开头或结尾、不能有连续的点，例如 ${example}。`;
  }
  return "";
}

// The server counts the password's UTF-8 bytes. For letters, digits and symbols of the
// keyboard that is the number of characters; other characters count as 2 to 4 each, and
// only then does the page say so.
export function passwordLength(password) {
  const bytes = byteLength(password);
  return { counted: bytes, plain: bytes === [...password].length };
}

export const passwordRule = `密码为 ${minPasswordLength} 到 ${maxPasswordLength} 个字符。`;

export function passwordCounting({ counted, plain }) {
  return plain ? "" : `密码中的汉字每个按 3 个字符计算（其他非英文字符按 2 到 4 个），当前计为 ${counted} 个字符。`;
}

export function passwordProblem(password) {
  const length = passwordLength(password);
  const unit = length.plain ? "" : "（汉字每个按 3 个计算）";
  if (length.counted < minPasswordLength) {
    return `密码太短：至少 ${minPasswordLength} 个字符，当前为 ${length.counted} 个${unit}。`;
  }
  if (length.counted > maxPasswordLength) {
    return `密码太长：最多 ${maxPasswordLength} 个字符，当前为 ${length.counted} 个${unit}。`;
  }
  return "";
}
