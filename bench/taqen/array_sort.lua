-- Array push and sort: scattered integers pushed one by one, then sorted.
local a = {}
for i = 0, 300000 - 1 do
  a[#a + 1] = (i * 271) % 100003
end
table.sort(a)
os.exit((a[150001] + a[300000]) % 256)
