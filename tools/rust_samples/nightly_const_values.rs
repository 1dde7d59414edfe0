// Nightly-only: const generics of `&'static str`, byte-slice, struct, enum,
// tuple and array values, pattern types, the never type, f16/f128 and
// coroutines.
#![feature(adt_const_params, unsized_const_params, pattern_types, pattern_type_macro)]
#![feature(never_type, f16, f128, coroutines, coroutine_trait, stmt_expr_attributes)]
#![allow(incomplete_features, internal_features, dead_code, unused_braces, clippy::all)]

use std::hint::black_box;
use std::marker::ConstParamTy;
use std::ops::{Coroutine, CoroutineState};
use std::pat::pattern_type;
use std::pin::pin;

#[derive(PartialEq, Eq, ConstParamTy)]
pub struct Point {
    pub x: u32,
    pub y: i8,
}

#[derive(PartialEq, Eq, ConstParamTy)]
pub struct Unit;

#[derive(PartialEq, Eq, ConstParamTy)]
pub struct Newtype(pub char);

#[derive(PartialEq, Eq, ConstParamTy)]
pub enum Mode {
    Off,
    On(u8),
    Named { level: u16, tag: bool },
}

#[derive(PartialEq, Eq, ConstParamTy)]
pub struct Nested {
    pub point: Point,
    pub mode: Mode,
    pub name: &'static str,
}

#[inline(never)]
pub fn by_str<const S: &'static str>() -> usize {
    black_box(S.len())
}

#[inline(never)]
pub fn by_bytes<const B: &'static [u8]>() -> usize {
    black_box(B.len())
}

#[inline(never)]
pub fn by_point<const P: Point>() -> u32 {
    black_box(P.x)
}

#[inline(never)]
pub fn by_unit<const U: Unit>() -> u8 {
    black_box(0)
}

#[inline(never)]
pub fn by_newtype<const N: Newtype>() -> char {
    black_box(N.0)
}

#[inline(never)]
pub fn by_mode<const M: Mode>() -> u8 {
    black_box(1)
}

#[inline(never)]
pub fn by_nested<const N: Nested>() -> usize {
    black_box(N.name.len())
}

#[inline(never)]
pub fn by_tuple<const T: (u8, bool, char)>() -> u8 {
    black_box(T.0)
}

#[inline(never)]
pub fn by_unit_tuple<const T: ()>() -> u8 {
    black_box(2)
}

#[inline(never)]
pub fn by_array<const A: [u16; 3]>() -> u16 {
    black_box(A[0])
}

#[inline(never)]
pub fn by_ref_array<const A: &'static [i32; 2]>() -> i32 {
    black_box(A[1])
}

pub struct Holder<T, const S: &'static str, const P: Point>(pub T);

impl<T: Copy, const S: &'static str, const P: Point> Holder<T, S, P> {
    #[inline(never)]
    pub fn get(&self) -> (T, usize, u32) {
        black_box((self.0, S.len(), P.x))
    }
}

pub type Percent = pattern_type!(u8 is 0..=100);
pub type Small = pattern_type!(i8 is -5..=5);
pub type Lower = pattern_type!(char is 'a'..='z');
pub type NonZeroU32 = pattern_type!(u32 is 1..);

#[inline(never)]
pub fn identity<T>(t: T) -> T {
    black_box(t)
}

#[inline(never)]
pub fn size<T: ?Sized>() -> usize {
    black_box(std::mem::align_of::<&T>())
}

pub fn main() {
    black_box(by_str::<"hello">());
    black_box(by_str::<"">());
    black_box(by_str::<"grüße\n">());
    black_box(by_str::<"a \"quoted\" \\ string\t'">());
    black_box(by_str::<"東京">());
    black_box(by_bytes::<b"ab\x00\xff">());
    black_box(by_point::<{ Point { x: 3, y: -2 } }>());
    black_box(by_unit::<{ Unit }>());
    black_box(by_newtype::<{ Newtype('ü') }>());
    black_box(by_mode::<{ Mode::Off }>());
    black_box(by_mode::<{ Mode::On(7) }>());
    black_box(by_mode::<{ Mode::Named { level: 9, tag: true } }>());
    black_box(by_nested::<{ Nested { point: Point { x: 1, y: 1 }, mode: Mode::On(0), name: "n" } }>());
    black_box(by_tuple::<{ (1, true, 'x') }>());
    black_box(by_unit_tuple::<{ () }>());
    black_box(by_array::<{ [1, 2, 3] }>());
    black_box(by_ref_array::<{ &[-1, 1] }>());
    black_box(Holder::<u8, "holder", { Point { x: 0, y: 127 } }>(5).get());

    black_box(size::<Option<Percent>>());
    black_box(size::<(Small, Lower)>());
    black_box(size::<[NonZeroU32; 2]>());
    black_box(size::<Option<!>>());
    black_box(size::<fn() -> !>());
    black_box(size::<Result<u8, !>>());
    black_box(identity(1.5f16));
    black_box(identity((2.5f128, [0f16; 2])));

    let mut co = pin!(
        #[coroutine]
        || {
            yield 1u8;
            yield 2u8;
            "done"
        }
    );
    while let CoroutineState::Yielded(v) = co.as_mut().resume(()) {
        black_box(v);
    }
}
