-- Table insert and lookup: string keys made from numbers, each inserted
-- once and looked up twice.
local t = {}
local n = 0
for i = 0, 200000 - 1 do
  t["k" .. i] = i
  n = n + 1
end
local sum = 0
for round = 0, 1 do
  for i = 0, 200000 - 1 do
    sum = (sum + t["k" .. i]) % 1000003
  end
end
os.exit((sum + n) % 256)
