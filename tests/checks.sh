# What the shell tests share, sourced by each: fail() says which check failed and counts it, so
# that one run reports every failure; end_checks ends the test with them, or with its message.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
end_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
  fi
  echo "${1:-all passed}"
}
