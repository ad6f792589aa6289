// The lines of a C++ array of words as the generated tables write it: one
// `constexpr std::string_view` array, the words in the order given, wrapped
// before 110 columns.
export function wordArray(name, words) {
  const lines = [`constexpr std::string_view ${name}[] = {`];
  let line = '   ';
  for (const word of words) {
    const item = ` "${word}",`;
    if (line.length + item.length > 110) {
      lines.push(line);
      line = '   ';
    }
    line += item;
  }
  if (line.trim()) lines.push(line);
  lines.push('};');
  return lines;
}

// Sorts words by their UTF-8 bytes, as the daemon searches them.
export const byBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
