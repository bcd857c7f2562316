-- Wireshark dissector for the key-control service's ONC RPC program (0x40000101, version
-- 0x10001) over TCP. Wireshark's own RPC dissector does not show programs that it does not know
-- whose version is above 10, so this one decodes the record marks, the call and reply headers,
-- and the arguments and results of procedures 0 to 5 and 0xFFFFFFFF.
--
-- Load it with:  wireshark -X lua_script:tools/wireshark/quorin.lua
--           or:  tshark -X lua_script:tools/wireshark/quorin.lua -r capture.pcap
-- or copy it into ~/.local/lib/wireshark/plugins/. It finds the program by itself on any TCP
-- port that no other dissector is registered for. Wireshark asks a port's registered dissector
-- before any heuristic (7000, for one, is Gryphon's), so on such a port add
-- -o tcp.try_heuristic_first:TRUE, or force it with "Decode As... QUORIN"
-- (-d tcp.port==7000,quorin).

-- The program, its procedures and its commands are those of
-- libquorin/quorin/include/quorin_protocol.h; tests/interop/protocol_tables_test.cpp holds these
-- tables to it.
local PROGRAM = 0x40000101
local VERSION = 0x10001

local quorin = Proto("quorin", "Quorin key-control service RPC")

local procedures = {
  [0] = "NULL",
  [1] = "BUFFER_ALLOC",
  [2] = "BUFFER_FREE",
  [3] = "BUFFER_READ",
  [4] = "BUFFER_WRITE",
  [5] = "CALL",
  [0xFFFFFFFF] = "GET_VERSIONS",
}

local commands = {
  [0] = "verify", [1] = "Sign", [2] = "GetMACandREK", [3] = "GetCEKandKMAC",
  [4] = "GetDeviceIDs", [5] = "GetDeviceCertChain", [6] = "GetRIAuthorityIDs",
  [7] = "GetRootCertificate", [8] = "SessionOpen", [9] = "SessionClose",
  [12] = "AES_Decrypt", [13] = "starfish_AES_Decrypt", [14] = "GetIdentifier",
  [15] = "RSA_Decrypt", [16] = "SetSignAlgorithm", [17] = "SetEncryptionAlgorithm",
  [18] = "SetEncodingParameter", [19] = "InitRSAKey", [20] = "InitAESKey",
  [21] = "CleanupSessionKey", [22] = "ImportRSAEncryptedKey", [23] = "ImportAESEncryptedKey",
  [24] = "ExportKey", [25] = "ExportAESEncryptedKey", [26] = "ImportStarfishAESEncryptedKey",
  [27] = "InitAppUniqueKey", [28] = "AES_Encrypt",
}

local message_types = { [0] = "Call", [1] = "Reply" }
local reply_states = { [0] = "accepted", [1] = "denied" }
local accept_states = {
  [0] = "SUCCESS", [1] = "PROG_UNAVAIL", [2] = "PROG_MISMATCH", [3] = "PROC_UNAVAIL",
  [4] = "GARBAGE_ARGS", [5] = "SYSTEM_ERR",
}
local reject_states = { [0] = "RPC_MISMATCH", [1] = "AUTH_ERROR" }
local auth_flavors = { [0] = "AUTH_NONE", [1] = "AUTH_SYS", [2] = "AUTH_SHORT", [6] = "RPCSEC_GSS" }

local f = {
  last_fragment = ProtoField.bool("quorin.fragment.last", "Last fragment", 32, nil, 0x80000000),
  fragment_length = ProtoField.uint32("quorin.fragment.length", "Fragment length", base.DEC,
                                      nil, 0x7FFFFFFF),
  xid = ProtoField.uint32("quorin.xid", "XID", base.HEX),
  msg_type = ProtoField.uint32("quorin.msg_type", "Message type", base.DEC, message_types),
  rpc_version = ProtoField.uint32("quorin.rpc_version", "RPC version", base.DEC),
  program = ProtoField.uint32("quorin.program", "Program", base.DEC),
  version = ProtoField.uint32("quorin.version", "Program version", base.DEC),
  procedure = ProtoField.uint32("quorin.procedure", "Procedure", base.DEC, procedures),
  auth_flavor = ProtoField.uint32("quorin.auth.flavor", "Flavor", base.DEC, auth_flavors),
  auth_length = ProtoField.uint32("quorin.auth.length", "Length", base.DEC),
  auth_body = ProtoField.bytes("quorin.auth.body", "Body"),
  reply_state = ProtoField.uint32("quorin.reply_state", "Reply state", base.DEC, reply_states),
  accept_state = ProtoField.uint32("quorin.accept_state", "Accept state", base.DEC, accept_states),
  reject_state = ProtoField.uint32("quorin.reject_state", "Reject state", base.DEC, reject_states),
  mismatch_low = ProtoField.uint32("quorin.mismatch.low", "Lowest version", base.DEC),
  mismatch_high = ProtoField.uint32("quorin.mismatch.high", "Highest version", base.DEC),
  auth_state = ProtoField.uint32("quorin.auth_state", "Auth state", base.DEC),
  size = ProtoField.uint32("quorin.size", "Buffer size", base.DEC),
  handle = ProtoField.uint32("quorin.handle", "Buffer handle", base.DEC),
  length = ProtoField.uint32("quorin.length", "Length", base.DEC),
  offset = ProtoField.uint32("quorin.offset", "Offset", base.DEC),
  data = ProtoField.bytes("quorin.data", "Data"),
  count = ProtoField.uint32("quorin.count", "Count", base.DEC),
  request_handle = ProtoField.uint32("quorin.request_handle", "Request handle", base.DEC),
  command = ProtoField.uint32("quorin.command", "Command code", base.DEC, commands),
  status = ProtoField.int32("quorin.status", "Status", base.DEC),
  response_handle = ProtoField.uint32("quorin.response_handle", "Response handle", base.DEC),
  response_size = ProtoField.uint32("quorin.response_size", "Response size", base.DEC),
  wants_value = ProtoField.uint32("quorin.wants_value", "Value wanted", base.DEC),
  version_entry = ProtoField.uint32("quorin.versions.entry", "Version", base.HEX),
  present = ProtoField.uint32("quorin.present", "Value present", base.DEC),
  value = ProtoField.uint32("quorin.value", "Value", base.HEX),
}
local field_list = {}
for _, field in pairs(f) do
  field_list[#field_list + 1] = field
end
quorin.fields = field_list

local malformed = ProtoExpert.new("quorin.malformed", "Message ends before its items",
                                  expert.group.MALFORMED, expert.severity.ERROR)
quorin.experts = { malformed }

-- The procedure of each call by xid, so that a reply can be decoded. Keyed by the TCP stream as
-- well, since xids are only unique per client.
local calls_by_xid = {}

local function call_key(pinfo, xid)
  return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" ..
         pinfo.dst_port .. "#" .. xid
end

local function reply_key(pinfo, xid)
  return tostring(pinfo.dst) .. ":" .. pinfo.dst_port .. ">" .. tostring(pinfo.src) .. ":" ..
         pinfo.src_port .. "#" .. xid
end

-- A cursor over the XDR items of one message; every take checks the bounds first.
local Cursor = {}
Cursor.__index = Cursor

local function new_cursor(tvb, tree)
  return setmetatable({ tvb = tvb, at = 0, tree = tree, ok = true }, Cursor)
end

function Cursor:has(n)
  if self.ok and self.at + n <= self.tvb:len() then
    return true
  end
  if self.ok then
    self.tree:add_proto_expert_info(malformed)
    self.ok = false
  end
  return false
end

function Cursor:uint(field, tree)
  if not self:has(4) then
    return nil
  end
  local range = self.tvb(self.at, 4)
  self.at = self.at + 4;
  (tree or self.tree):add(field, range)
  return range:uint()
end

-- A fixed-length opaque of n bytes and its padding to a multiple of four.
function Cursor:opaque(field, n, tree)
  local padded = n + (4 - n % 4) % 4
  if not self:has(padded) then
    return
  end
  if n > 0 then
    (tree or self.tree):add(field, self.tvb(self.at, n))
  end
  self.at = self.at + padded
end

function Cursor:auth(label)
  if not self:has(8) then
    return
  end
  local subtree = self.tree:add(quorin, self.tvb(self.at, 8), label)
  self:uint(f.auth_flavor, subtree)
  local length = self:uint(f.auth_length, subtree)
  if length and length > 0 then
    self:opaque(f.auth_body, length, subtree)
  end
end

local arguments = {
  [1] = function(c) return "size=" .. (c:uint(f.size) or "?") end,
  [2] = function(c) return "handle=" .. (c:uint(f.handle) or "?") end,
  [3] = function(c)
    local handle, length, offset = c:uint(f.handle), c:uint(f.length), c:uint(f.offset)
    return string.format("handle=%s length=%s offset=%s", handle, length, offset)
  end,
  [4] = function(c)
    local handle, length, offset = c:uint(f.handle), c:uint(f.length), c:uint(f.offset)
    if length then
      c:opaque(f.data, length)
    end
    return string.format("handle=%s length=%s offset=%s", handle, length, offset)
  end,
  [5] = function(c)
    local request, command = c:uint(f.request_handle), c:uint(f.command)
    return string.format("request=%s command=%s (%s)", request, command,
                         command and commands[command] or "?")
  end,
  [0xFFFFFFFF] = function(c) return "wants_value=" .. (c:uint(f.wants_value) or "?") end,
}

local results = {
  [1] = function(c) return "handle=" .. (c:uint(f.handle) or "?") end,
  [3] = function(c)
    local count = c:uint(f.count)
    if count then
      c:opaque(f.data, count)
    end
    return "count=" .. (count or "?")
  end,
  [4] = function(c) return "stored=" .. (c:uint(f.count) or "?") end,
  [5] = function(c)
    local status, handle, size = c:uint(f.status), c:uint(f.response_handle), c:uint(f.response_size)
    if status and status >= 0x80000000 then
      status = status - 0x100000000
    end
    return string.format("status=%s handle=%s size=%s", status, handle, size)
  end,
  [0xFFFFFFFF] = function(c)
    local count = c:uint(f.count)
    -- Each entry needs four bytes: a count beyond the message is malformed, not a long loop.
    if count and c:has(count * 4) then
      for _ = 1, count do
        c:uint(f.version_entry)
      end
      local present = c:uint(f.present)
      if present and present ~= 0 then
        c:uint(f.value)
      end
    end
    return "count=" .. (count or "?")
  end,
}

local function dissect_call(c, pinfo, xid)
  c:uint(f.rpc_version)
  c:uint(f.program)
  c:uint(f.version)
  local procedure = c:uint(f.procedure)
  c:auth("Credential")
  c:auth("Verifier")
  if procedure == nil then
    return "Call"
  end
  calls_by_xid[call_key(pinfo, xid)] = procedure
  local name = procedures[procedure] or ("procedure " .. procedure)
  local decode = arguments[procedure]
  return "Call " .. name .. (decode and (" " .. decode(c)) or "")
end

local function dissect_reply(c, pinfo, xid)
  local procedure = calls_by_xid[reply_key(pinfo, xid)]
  local name = procedure and (procedures[procedure] or ("procedure " .. procedure)) or "(call not seen)"
  if procedure then
    c.tree:add(f.procedure, procedure):set_generated()
  end
  local state = c:uint(f.reply_state)
  if state == 1 then
    local reject = c:uint(f.reject_state)
    if reject == 0 then
      c:uint(f.mismatch_low)
      c:uint(f.mismatch_high)
    elseif reject == 1 then
      c:uint(f.auth_state)
    end
    return "Reply " .. name .. " denied"
  end
  c:auth("Verifier")
  local accept = c:uint(f.accept_state)
  if accept == 2 then
    c:uint(f.mismatch_low)
    c:uint(f.mismatch_high)
  end
  if accept ~= 0 then
    return "Reply " .. name .. " " .. (accept and (accept_states[accept] or accept) or "?")
  end
  local decode = procedure and results[procedure]
  return "Reply " .. name .. (decode and (" " .. decode(c)) or "")
end

-- Dissects one whole message (the fragments' payloads joined).
local function dissect_message(message, pinfo, tree)
  local subtree = tree:add(quorin, message, "Quorin RPC message")
  local c = new_cursor(message, subtree)
  local xid = c:uint(f.xid)
  local kind = c:uint(f.msg_type)
  local summary
  if kind == 0 then
    summary = dissect_call(c, pinfo, xid)
  elseif kind == 1 then
    summary = dissect_reply(c, pinfo, xid)
  else
    summary = "Unknown message"
  end
  subtree:append_text(": " .. summary)
  return summary
end

-- The length of the record at offset (marks and payloads), or nil with the bytes still missing
-- when it is not all there. A record is fragments up to the one whose mark has the top bit set.
local function record_extent(tvb, offset)
  local at = offset
  while true do
    if at + 4 > tvb:len() then
      return nil, at + 4 - tvb:len()
    end
    local mark = tvb(at, 4):uint()
    local length = bit.band(mark, 0x7FFFFFFF)
    if at + 4 + length > tvb:len() then
      return nil, at + 4 + length - tvb:len()
    end
    at = at + 4 + length
    if bit.band(mark, 0x80000000) ~= 0 then
      return at - offset
    end
  end
end

local function dissect_record(tvb, offset, extent, pinfo, tree)
  local payload = ByteArray.new()
  local record_tree = tree:add(quorin, tvb(offset, extent), "Record")
  local at = offset
  while at < offset + extent do
    local mark_tree = record_tree:add(quorin, tvb(at, 4), "Record mark")
    mark_tree:add(f.last_fragment, tvb(at, 4))
    mark_tree:add(f.fragment_length, tvb(at, 4))
    local length = bit.band(tvb(at, 4):uint(), 0x7FFFFFFF)
    if length > 0 then
      payload:append(tvb(at + 4, length):bytes())
    end
    at = at + 4 + length
  end
  local message = at - offset == extent and payload:tvb("Record")
  return message and dissect_message(message, pinfo, record_tree) or "Empty record"
end

function quorin.dissector(tvb, pinfo, tree)
  local offset = 0
  local summaries = {}
  while offset < tvb:len() do
    local extent, missing = record_extent(tvb, offset)
    if extent == nil then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = missing
      break
    end
    summaries[#summaries + 1] = dissect_record(tvb, offset, extent, pinfo, tree)
    offset = offset + extent
  end
  if #summaries > 0 then
    pinfo.cols.protocol = "QUORIN"
    pinfo.cols.info = table.concat(summaries, "; ")
  end
  return offset
end

-- Claims a TCP stream whose first record starts a call of the program, or answers one seen.
local function looks_like_quorin(tvb, pinfo)
  if tvb:len() < 12 then
    return false
  end
  local xid = tvb(4, 4):uint()
  local kind = tvb(8, 4):uint()
  if kind == 0 then
    return tvb:len() >= 28 and tvb(12, 4):uint() == 2 and tvb(16, 4):uint() == PROGRAM and
           tvb(20, 4):uint() == VERSION
  end
  return kind == 1 and calls_by_xid[reply_key(pinfo, xid)] ~= nil
end

local function heuristic(tvb, pinfo, tree)
  if not looks_like_quorin(tvb, pinfo) then
    return false
  end
  pinfo.conversation = quorin
  quorin.dissector(tvb, pinfo, tree)
  return true
end

quorin:register_heuristic("tcp", heuristic)
DissectorTable.get("tcp.port"):add_for_decode_as(quorin)

function quorin.init()
  calls_by_xid = {}
end
