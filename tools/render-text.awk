# Renders one of the texts that ship (Usage.txt, the manual page) from its single source, for
# one platform and one build, so the renderings cannot drift apart.
#   awk -v tags="linux reference" -v sha1=<digest> -v bytes=<size> -v prefix=/usr \
#       -v version=<version> -f tools/render-text.awk IN
# Lines "%if TAG", "%else" and "%endif" keep or drop what they enclose (they nest; a tag
# written "!TAG" means "not TAG"); "@SHA1@", "@BYTES@" (the accepted file's size), "@PREFIX@" and
# "@VERSION@" are filled in.
BEGIN {
  n = split(tags, list, " ")
  for (i = 1; i <= n; i++) has[list[i]] = 1
  depth = 0
  keep[0] = 1
}
# Literal replacement: the value may hold characters that gsub would read as "&".
function fill(text, marker, value,    at, out) {
  out = ""
  while ((at = index(text, marker)) > 0) {
    out = out substr(text, 1, at - 1) value
    text = substr(text, at + length(marker))
  }
  return out text
}
function tag_holds(word) {
  if (substr(word, 1, 1) == "!") return !(substr(word, 2) in has)
  return word in has
}
$1 == "%if" {
  depth++
  cond[depth] = tag_holds($2)
  keep[depth] = keep[depth - 1] && cond[depth]
  next
}
$1 == "%else" {
  if (depth == 0) { print FILENAME ":" FNR ": %else without %if" > "/dev/stderr"; exit 2 }
  keep[depth] = keep[depth - 1] && !cond[depth]
  next
}
$1 == "%endif" {
  if (depth == 0) { print FILENAME ":" FNR ": %endif without %if" > "/dev/stderr"; exit 2 }
  depth--
  next
}
keep[depth] {
  print fill(fill(fill(fill($0, "@SHA1@", sha1), "@BYTES@", bytes), "@PREFIX@", prefix),
             "@VERSION@", version)
}
END {
  if (depth != 0) { print FILENAME ": %if without %endif" > "/dev/stderr"; exit 2 }
}
