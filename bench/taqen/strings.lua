-- String building: numbers turned into text and appended to a line, which
-- is started afresh every 50 pieces.
local total = 0
for round = 0, 20000 - 1 do
  local line = ""
  for i = 0, 49 do
    line = line .. "k" .. (round * 50 + i) .. ","
  end
  total = (total + #line) % 1000003
end
os.exit(total % 256)
